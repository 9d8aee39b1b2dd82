// The operator console in a real browser: tests/browser/console_test.mjs drives Debian's
// chromium (playwright-core) against the program started here, and keeps a screenshot of each
// page in the build folder (console-screenshots).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "console_fixture.h"

namespace kelvane {
namespace {

TEST(ConsoleBrowser, OperatorWorksThePagesInChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/setup";
  ASSERT_TRUE(
      std::filesystem::exists(std::string(KELVANE_BROWSER_DIR) + "/node_modules/playwright-core"))
      << "run scripts/setup-browser";
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  ASSERT_TRUE(server.Start()) << server.banner;
  const std::string command =
      "cd '" + std::string(KELVANE_BROWSER_DIR) +
      "' && CONSOLE_URL=http://127.0.0.1:" + std::to_string(server.console_port) +
      "/ CONSOLE_PASSWORD='" + kConsolePassword + "' REQUEST_PORT=" + std::to_string(server.port) +
      " BROADCAST_PORT=" + std::to_string(server.broadcast_port) + " DATA_DIR='" +
      server.data.path() + "' SHOT_DIR='" + KELVANE_SCREENSHOT_DIR + "' node console_test.mjs";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace kelvane
