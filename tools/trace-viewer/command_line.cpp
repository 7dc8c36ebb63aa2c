#include "command_line.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<CommandWord> SplitCommandLine(const std::wstring& raw) {
    std::vector<CommandWord> words;
    size_t i = 0;
    const size_t n = raw.size();

    // The program name: a quoted name ends at the next quote, an unquoted one at the first blank.
    if (i < n) {
        CommandWord program{L"", i};
        bool quoted = false;
        for (; i < n; ++i) {
            if (raw[i] == L'"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && IsBlank(raw[i])) break;
            program.text += raw[i];
        }
        words.push_back(program);
    }

    // The arguments: 2n backslashes before a quote give n backslashes and the quote opens or closes a quoted
    // part; 2n+1 give n backslashes and a literal quote; inside a quoted part "" is a literal quote.
    for (;;) {
        while (i < n && IsBlank(raw[i])) ++i;
        if (i >= n) break;
        CommandWord word{L"", i};
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(raw[i]))) {
            if (raw[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && raw[i] == L'\\') ++slashes, ++i;
                if (i < n && raw[i] == L'"') {
                    word.text.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        word.text += L'"';
                        ++i;
                    }
                } else {
                    word.text.append(slashes, L'\\');
                }
                continue;
            }
            if (raw[i] == L'"') {
                if (quoted && i + 1 < n && raw[i + 1] == L'"') {
                    word.text += L'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            word.text += raw[i++];
        }
        words.push_back(word);
    }
    return words;
}
