#pragma once
// Log lines gathered by a log capture on the logging threads and read by the
// test.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace velto_test {

class LogLines {
public:
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // How many lines contain the text.
    size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }

protected:
    void add(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    }
    void clearLines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace velto_test
