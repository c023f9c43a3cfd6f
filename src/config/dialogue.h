#pragma once
// The first-run console dialogue (in Chinese): questions as log lines on standard error, help
// texts and hints on standard output, one line of standard input per question.
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::config {

// Each question fails only when no answer can come any more (end of input, or standard input
// failing again and again). `secret`: the answer is not echoed when standard input is a terminal.
Result<std::string> scanConf(const std::string& msg, const std::string& errMsg,
                             bool secret = false);
Result<std::string> scanConfDefault(const std::string& msg, const std::string& defaultContent);
Result<std::string> scanConfDefaultCheck(const std::string& msg, const std::string& defaultContent,
                                         const std::vector<std::string>& values,
                                         const std::string& errMsg);

// Fills a new record from the answers; `conf_file` is named in the closing hint.
Result<AppConfig> readNewConf(const std::string& conf_file);

}  // namespace certnook::config
