#ifndef TESTS_SUPPORT_ZV_STANDIN_CALLS_H
#define TESTS_SUPPORT_ZV_STANDIN_CALLS_H

// What the recording stand-ins wrote: their argument vectors, one JSON array a line, and the
// LVM stand-in's volume states.

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace zvtest {

inline std::vector<std::vector<std::string>> ReadStandinCalls(const std::string& path) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::string errs;
        std::istringstream one(line);
        EXPECT_TRUE(Json::parseFromStream(builder, one, &v, &errs)) << line;
        std::vector<std::string> argv;
        for (const auto& a : v) {
            argv.push_back(a.asString());
        }
        calls.push_back(argv);
    }
    return calls;
}

// The volumes the LVM stand-in's state file has active, as "vg/name".
inline std::set<std::string> ReadStandinActiveLvs(const std::string& state_path) {
    std::set<std::string> active;
    Json::Value state;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::istringstream in(ReadFile(state_path));
    EXPECT_TRUE(Json::parseFromStream(builder, in, &state, &errs)) << errs;
    for (const auto& lv : state) {
        if (lv["active"].asBool()) {
            active.insert(lv["vg"].asString() + "/" + lv["name"].asString());
        }
    }
    return active;
}

}  // namespace zvtest

#endif
