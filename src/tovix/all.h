// Brings in every module of the stream receiver library.
#pragma once

#include "tovix/arcfour.h"
#include "tovix/channelparams.h"
#include "tovix/common.h"
#include "tovix/exception.h"
#include "tovix/key.h"
#include "tovix/pcp.h"
#include "tovix/pcptools.h"
#include "tovix/socket.h"
#include "tovix/tovix.h"
#include "tovix/tovixtools.h"
#include "tovix/tvxp.h"
