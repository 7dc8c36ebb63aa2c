// pamlux-rcescape: copies a resource script written in UTF-8 and writes every non-ASCII character of its
// wide strings as \xNNNN escapes (UTF-16 units). windres 2.40 reads wide strings byte by byte, so the
// translations are kept readable in UTF-8 and escaped at build time. Non-ASCII text is allowed only inside
// L"..." strings and // comments: anywhere else (a narrow string above all) it is refused, since windres would
// store it in the build machine's code page.
// Usage: pamlux-rcescape INPUT OUTPUT. Exit codes: 0 written, 1 bad input (line named), 2 usage or file error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not valid UTF-8.
size_t DecodeUtf8(const std::string& text, size_t i, unsigned* codePoint) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
    unsigned value = lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

void AppendEscape(std::string* out, unsigned unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%04x", unit);
    *out += buffer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pamlux-rcescape INPUT OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pamlux-rcescape: cannot read %s\n", argv[1]);
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    enum class State { Code, WideString, NarrowString, Comment } state = State::Code;
    std::string out;
    int line = 1;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            unsigned codePoint = 0;
            const size_t length = DecodeUtf8(text, i, &codePoint);
            if (length == 0) {
                std::fprintf(stderr, "%s:%d: not UTF-8\n", argv[1], line);
                return 1;
            }
            if (state == State::Comment) {
                out.append(text, i, length);
            } else if (state == State::WideString) {
                if (codePoint >= 0x10000) {
                    AppendEscape(&out, 0xD800 + ((codePoint - 0x10000) >> 10));
                    AppendEscape(&out, 0xDC00 + ((codePoint - 0x10000) & 0x3FF));
                } else {
                    AppendEscape(&out, codePoint);
                }
            } else {
                std::fprintf(stderr, "%s:%d: non-ASCII text outside a L\"...\" string\n", argv[1], line);
                return 1;
            }
            i += length;
            continue;
        }
        switch (state) {
        case State::Code:
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') state = State::Comment;
            else if (c == '"') state = (i > 0 && text[i - 1] == 'L') ? State::WideString : State::NarrowString;
            break;
        case State::WideString:
        case State::NarrowString:
            // "" inside a string is a quote character, not its end.
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    out += "\"\"";
                    i += 2;
                    continue;
                }
                state = State::Code;
            } else if (c == '\\' && i + 1 < text.size()) {
                out += text.substr(i, 2);
                i += 2;
                continue;
            }
            break;
        case State::Comment:
            break;
        }
        if (c == '\n') {
            ++line;
            if (state == State::Comment) state = State::Code;
        }
        out += c;
        ++i;
    }
    std::ofstream file(argv[2], std::ios::binary);
    file << out;
    if (!file.flush()) {
        std::fprintf(stderr, "pamlux-rcescape: cannot write %s\n", argv[2]);
        return 2;
    }
    return 0;
}
