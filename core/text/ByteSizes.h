// Byte counts as people read them, in binary units ("1.5 MiB"), for the
// progress and the sizes both front ends show. Pure functions, safe from
// any thread; nothing here fails.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra {

// "512 B", "1.5 KiB", "3.2 MiB", "2.00 GiB".
std::string HumanBytes(int64_t bytes);

}  // namespace kelvra
