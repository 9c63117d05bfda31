/*
 * Checks the bytes in one pass, sequence by sequence: the lead byte sets the length and the range
 * allowed for the second byte, and later bytes need only be 80 to BF.
 */
#include "util/utf8.hpp"

namespace telvane::util {

std::size_t invalid_utf8_at(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 9F BF would spell U+07FF in three bytes instead of two; the raised lower bound
            // refuses it.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        // The length is tested first, so a sequence cut off at the end is never read past.
        if (size - i < length || data[i + 1] < low || data[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k) {
            if (data[i + k] < 0x80 || data[i + k] > 0xBF) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

}  // namespace telvane::util
