// The function interface of the signature verification engine, as the signing services call it:
// the engine's own declarations, so that a program links the services with the engine's library or,
// in the tests, with the stand-in. Results are read by their low byte.
#pragma once

#include "verifier/ostrel.h"
