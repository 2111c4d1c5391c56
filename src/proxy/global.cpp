/*
 * Defines the single `global` instance that the header declares and that every file shares.
 */
#include "proxy/global.h"

Global global;
