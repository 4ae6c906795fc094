// The launch link's fuzz bodies, shared with the unit test that replays what
// they found: the viewer's link grammar, the launcher's URL parser and the
// viewer launcher's reading of the portal's answers into link pieces.
#ifndef LAUNCH_FUZZ_H
#define LAUNCH_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "HGrammar.h"
#include "HVellum.h"
#include "LaunchParamParser.h"
#include "LauncherUrlParser.h"

namespace launchfuzz {

// The link as the viewer reads it, then every value it builds from it.
inline void FuzzGrammar(const uint8_t* data, size_t size)
{
    const std::string link(reinterpret_cast<const char*>(data), size);
    HGrammar grammar;
    if (!grammar.Parse(link)) {
        return;
    }
    HLoginInfo login{};
    (void)grammar.BuildLoginInfo(login);
    HUserInfo user{};
    (void)grammar.BuildUserInfo(user);
    char version[32] = {};
    (void)grammar.BuildAgentVersion(version, sizeof version);
    std::string sbc;
    (void)grammar.BuildSbcUniqName(sbc);
    HAppLaunchData app{};
    (void)grammar.BuildAppLaunchData(app);
    LanguageType language = LANGUAGE_TYPE_AUTO;
    (void)grammar.ParseClientLanguage(language);
    bool limited = false;
    (void)grammar.ParseClientLimited(limited);
    char company[64] = {};
    (void)grammar.ParseClientCompanyId(company, sizeof company);
    char space[64] = {};
    (void)grammar.ParseClientSharedSpaceId(space, sizeof space);
    uint32_t linkage = 0;
    (void)grammar.ParseShutdownLinkageConfig(linkage);
    (void)grammar.GetPxToken();
    (void)grammar.GetVmUniqName();
}

// The link as the launcher reads it, with the values its starters take.
inline void FuzzLaunchUrl(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    LauncherUrlParser parser(url);
    if (parser.parseUrl()) {
        (void)parser.sessionType();
        try {
            (void)parser.PxUrl();
            (void)parser.PxRawToken();
            (void)parser.GetAgentVersion();
        } catch (const std::out_of_range&) {
            // A missing key: the launcher refuses the link.
        }
    }
    (void)ReplacePercentAmp(url);
    (void)SplitString(url, '&');
    HDataParse pieces;
    std::vector<std::string> out;
    (void)pieces.ParseData(url, "&", out);
}

// A portal answer into the launch link's pieces: byte 0 picks the answer
// (extends-info, pre-join, ops, the launcher's own values), the rest is its JSON.
inline void FuzzLaunchParams(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return;
    }
    HVellum::Value answer;
    if (!answer.Parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1))) {
        return;
    }
    LaunchParamParser parser;
    std::string extends, share, ops;
    switch (data[0] % 4) {
        case 0: extends = parser.ParseExtendsInfo(answer); break;
        case 1: share = parser.ParseSharePreJoinInfo(answer); break;
        case 2: ops = parser.ParseOpsInfo(answer); break;
        default: parser.SetParamsAlreadyExist(parser.ParseParamAlreadyExist(answer)); break;
    }
    (void)parser.LaunchParams(extends, share, ops);
}

}  // namespace launchfuzz

#endif
