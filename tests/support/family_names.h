// Test names for tables over the simulated modem families: a profile's key with its dashes made
// underscores ("usr-courier" runs as usr_courier).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "sim/profiles.h"

inline std::string FamilyName(const ::testing::TestParamInfo<const sim::ModemProfile*>& info) {
    std::string name;
    for (const char* c = info.param->key; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    return name;
}
