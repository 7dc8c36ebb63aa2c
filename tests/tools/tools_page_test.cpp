// docs/tools.md against the tools themselves: every command and option that a tool's own --help names is on
// the page, so that the page cannot fall behind a tool. (The scripts' side: tests/tools/scripts_check.sh.)
#include <windows.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "harness/test_support.h"
#include "tool_run.h"

namespace {

std::string PageText() {
    // The source tree as Wine sees it: every Unix path is on drive Z:.
    std::string path = "Z:" ZOVCP_SOURCE_DIR "/docs/tools.md";
    for (char& c : path)
        if (c == '/') c = '\\';
    return zt::FileText(std::wstring(path.begin(), path.end()));
}

// The words of the usage that name a command or an option: each pattern's first group, over every line.
std::set<std::string> Named(const std::string& usage, const std::vector<std::regex>& patterns) {
    std::set<std::string> names;
    for (const std::string& line : tools::Lines(usage))
        for (const std::regex& pattern : patterns)
            for (std::sregex_iterator it(line.begin(), line.end(), pattern), end; it != end; ++it)
                names.insert((*it)[1].str());
    return names;
}

TEST(ToolsPage, NamesEveryCommandAndOptionOfEveryTool) {
    const std::string page = PageText();
    ASSERT_FALSE(page.empty()) << "docs/tools.md cannot be read from " << ZOVCP_SOURCE_DIR;
    const std::regex option(R"((--[a-z][a-z0-9-]*))");
    const struct {
        const wchar_t* tool;
        std::vector<std::regex> patterns;
    } tools[] = {
        {L"zovcp-setup", {std::regex(R"(^(?:usage:| +) zovcp-setup ([a-z][a-z-]+))"), option}},
        {L"zovcp-trace", {option}},
        {L"zovcp-host", {std::regex(R"(zovcp-host ([a-z]+)(?:\|([a-z]+))?)"), std::regex(R"(\|([a-z]+) )"),
                         std::regex(R"(^  ([a-z]+) )"), option}},
        // The verb table: two blanks, the verb, its arguments or its text.
        {L"zovcp-sim", {std::regex(R"(^  ([a-z][a-z-]+)(?: |$))")}},
        {L"zovcp-soak", {option}},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(zt::Narrow(t.tool));
        tools::ToolResult r = tools::RunTool(std::wstring(t.tool) + L".exe --help");
        ASSERT_EQ(0u, r.code) << r.err;
        const std::set<std::string> names = Named(r.out, t.patterns);
        EXPECT_GE(names.size(), 3u) << r.out;
        for (const std::string& name : names) {
            if (name.empty()) continue;
            EXPECT_NE(std::string::npos, page.find("`" + name)) << "docs/tools.md does not name " << name << " of "
                                                                 << zt::Narrow(t.tool) << ": add it to its table";
        }
    }
}

}  // namespace
