// Brings in every module of the stream receiver library.
#pragma once

#include "tovix/common.h"
#include "tovix/exception.h"
#include "tovix/socket.h"
