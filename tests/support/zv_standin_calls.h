#ifndef TESTS_SUPPORT_ZV_STANDIN_CALLS_H
#define TESTS_SUPPORT_ZV_STANDIN_CALLS_H

// The argument vectors a recording stand-in wrote, one JSON array a line.

#include <gtest/gtest.h>
#include <json/json.h>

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

}  // namespace zvtest

#endif
