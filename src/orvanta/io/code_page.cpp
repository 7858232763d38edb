/*
 * Decodes bytes to UTF-8 through an iconv descriptor held for the object's lifetime, or through
 * lossy_utf8 when the input is pure ASCII or no descriptor was opened.
 */
#include "orvanta/io/code_page.hpp"

#include <iconv.h>

#include <cerrno>

#include "orvanta/core/text.hpp"

namespace orvanta::io {

namespace {

// What iconv_open returns on failure; an empty name stores it too, so one test covers both.
const auto kNone = reinterpret_cast<iconv_t>(-1);

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();)
        core::text::append_utf8(out, core::text::next_scalar(bytes, pos));
    return out;
}

CodePage::CodePage(const std::string& name) : cd_(name.empty() ? kNone : iconv_open("UTF-8", name.c_str())) {}

CodePage::~CodePage() {
    if (cd_ != kNone) iconv_close(static_cast<iconv_t>(cd_));
}

std::string CodePage::decode(std::string_view s) const {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii || cd_ == kNone) return lossy_utf8(s);
    const auto cd = static_cast<iconv_t>(cd_);
    // The descriptor carries conversion state from call to call, so two threads must not decode
    // through one object at once.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char* in = const_cast<char*>(s.data());
    std::size_t in_left = s.size();
    char buf[256];
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        // E2BIG only means buf is full: 300 bytes of 0xE9 in ISO-8859-1 come out in passes of 256,
        // 256 and 88.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            // Input stopped at the offending byte; stepping over it keeps the loop from failing
            // there forever.
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace orvanta::io
