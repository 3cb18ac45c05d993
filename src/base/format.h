#pragma once

// The one formatting library of the project (libstdc++ 12 has no <format>).
#include <fmt/format.h>
