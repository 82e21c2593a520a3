/*
 * Builds the error type on top of a UTF-8 cleaner. Both constructors pass the message through
 * validUtf8 before it reaches std::runtime_error, so what() holds no ill-formed sequence. The
 * cleaner walks the bytes once, copying ASCII and complete well-formed sequences and writing
 * U+FFFD for each broken one.
 */
#include "capture/IngestError.h"

#include <cstdint>

namespace tesk {

IngestError::IngestError(const std::string& message) : std::runtime_error(validUtf8(message)) {}

// A null pointer becomes an empty message rather than an undefined std::string construction.
IngestError::IngestError(const char* message) : IngestError(std::string(message ? message : "")) {}

std::string validUtf8(const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (rejects overlongs, surrogates and > U+10FFFF).
        size_t len = 0;
        // Worked bounds: E0 80 80 is rejected because E0 needs A0..BF next, ED A0 80 is rejected
        // by the 9F cap, and F4 90 80 80 is rejected by the 8F cap. Lead bytes C0, C1 and F5..FF,
        // and stray continuation bytes, leave len at 0.
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the lead byte plus the continuation bytes that fit, stopping at the first misfit
        // or at the end of the text.
        size_t good = 0;
        if (len > 0) {
            good = 1;
            while (good < len && i + good < n) {
                const uint8_t b = s[i + good];
                const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!ok) break;
                ++good;
            }
        }
        if (len > 0 && good == len) {
            out.append(text, i, len);
            i += len;
        } else {
            // One replacement per maximal ill-formed prefix.
            out += kReplacement;
            // Example: E2 82 41 gives good 2, so one U+FFFD replaces E2 82 and 41 is then copied
            // as 'A'. A lone 80 gives good 0 and skips one byte.
            i += good > 0 ? good : 1;
        }
    }
    return out;
}

}  // namespace tesk
