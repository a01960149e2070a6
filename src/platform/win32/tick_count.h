// The 64-bit tick behind the DLL's own GetTickCount64 (tick_count.cpp says why it has one).
#pragma once

#include <cstdint>

namespace platform {

// The 64-bit tick that follows `last` when the 32-bit GetTickCount now reads `now`: the low half
// replaced, the high half one up where the 32-bit count has wrapped since.
uint64_t WidenTick(uint64_t last, uint32_t now);

}  // namespace platform
