// The test name of a case that names a behaviour of the sample module: "refuse-scenario" becomes
// "refuse_scenario".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qvtest {

template <class Case>
std::string behaviourName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.behaviour;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace qvtest
