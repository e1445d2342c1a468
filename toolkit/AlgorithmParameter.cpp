/*
 * Defines the virtual destructor through which owners delete subclass objects.
 */
#include "AlgorithmParameter.h"

AlgorithmParameter::~AlgorithmParameter() = default;
