#pragma once
// Call preparation reaches the path policy through this header.
#include "agent/prepare/path_policy.hpp"
