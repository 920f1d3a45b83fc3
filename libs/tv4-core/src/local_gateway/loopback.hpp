#pragma once

// The loopback URL test lives with the gateway's URL helpers.
#include "local_gateway/url.hpp"
