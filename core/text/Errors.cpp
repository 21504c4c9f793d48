#include "text/Errors.h"

#include "text/Cancel.h"

#include <cstring>

namespace kelvra {

std::string SystemReason(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return text ? std::string(text) : "error " + std::to_string(errnum);
}

std::string ShownMessage(const std::exception& e) {
    if (const auto* refused = dynamic_cast<const RemoteRefused*>(&e); refused && !refused->request().empty())
        return refused->request() + ": " + e.what();
    return e.what();
}

void ThrowCancelled() { throw NetError("Aborted"); }

}  // namespace kelvra
