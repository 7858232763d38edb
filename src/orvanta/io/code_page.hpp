#pragma once

// Text in a named code page, decoded to UTF-8 through the system's iconv.

#include <string>
#include <string_view>

namespace orvanta::io {

class CodePage {
public:
    // `name` as iconv knows it ("ISO-8859-1", "CP1252"); empty, or a name iconv does not know, reads
    // the text as UTF-8.
    explicit CodePage(const std::string& name);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // UTF-8 text; malformed bytes become U+FFFD.
    std::string decode(std::string_view bytes) const;

private:
    void* cd_;
};

// UTF-8 with malformed bytes as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orvanta::io
