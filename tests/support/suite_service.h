// Test suites whose tests share one dev service, started once per suite, with the environment the programs read
// (NBL_SITE_URL, NBL_CA_BUNDLE) pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/devservice_fixture.h"

namespace nimbrel::test_support {

class SuiteService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        if (!service_->start()) start_error_ = service_->error();
        ::setenv("NBL_SITE_URL", service_->base_url().c_str(), 1);
        ::setenv("NBL_CA_BUNDLE", service_->ca_path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(service_->running()) << start_error_; }

    static inline DevService* service_ = nullptr;
    static inline std::string start_error_;
};

}  // namespace nimbrel::test_support
