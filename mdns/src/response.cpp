#include "responder.h"

namespace qmdns {

// Placeholder until response handling lands: responses are dropped.
void process_response_locked(const std::uint8_t*, std::size_t, std::uint16_t, std::uint16_t, const sender_info*) {
  unlock();
}

}  // namespace qmdns
