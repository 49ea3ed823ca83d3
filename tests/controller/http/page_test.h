// A fixture for the page in headless chromium: a stand-in farm of a given
// size, the HTTP server over it with given options, and a browser; any line
// the page writes to its console fails the test.
#pragma once

#include "browser.h"
#include "controller/http/server.h"
#include "fake_farm.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tq_serve_test {

class PageTest : public tq_test::TempDirTest {
  protected:
    // Call from SetUp, wrapped in ASSERT_NO_FATAL_FAILURE.
    void start(int clients, tqc::HttpOptions options, int width, int height) {
        // The browser comes up while the farm is made.
        std::string why;
        browser_ = Browser::launch(dir_ / "profile", width, height, &why);
        ASSERT_TRUE(browser_) << why;
        farm_.synthetic(clients);
        options.port = 0;
        server_ = std::make_unique<tqc::HttpServer>(farm_.io(), farm_, std::move(options));
        auto bound = server_->bind();
        ASSERT_TRUE(bound) << bound.error();
        server_->start();
        ASSERT_TRUE(browser_->connect(&why)) << why;
    }
    void TearDown() override {
        if (browser_) {
            for (const auto& line : browser_->console()) {
                ADD_FAILURE() << "page console: " << line;
            }
        }
        browser_.reset();
        server_.reset();
        TempDirTest::TearDown();
    }

    FakeFarm farm_;
    std::unique_ptr<tqc::HttpServer> server_;
    std::unique_ptr<Browser> browser_;
};

} // namespace tq_serve_test
