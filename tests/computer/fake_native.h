#pragma once
// A stand-in for the platform's computer entry point, for the operations the platform layer does not carry out
// here: it records every call and answers from a table that a test may change. One per test process.

#include "framework/json.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace computer_test {

struct NativeCall {
    std::string operation;
    fw::json payload;
};

class FakeNative {
public:
    static FakeNative& instance() {
        static FakeNative fake;
        return fake;
    }
    static char* entry(const char* operation, const char* payload) { return instance().answer(operation, payload); }

    // The reply text for an operation; nullopt makes the entry point return NULL.
    void reply(const std::string& operation, std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        replies_[operation] = std::move(text);
    }
    void reset() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        replies_.clear();
        held_.clear();
        open_ = false;
    }
    std::vector<NativeCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<NativeCall> calls(const std::string& operation) const {
        std::lock_guard lock(mutex_);
        std::vector<NativeCall> found;
        for (const NativeCall& call : calls_)
            if (call.operation == operation) found.push_back(call);
        return found;
    }
    // Calls of this operation wait inside the entry point until release().
    void hold(const std::string& operation) {
        std::lock_guard lock(mutex_);
        held_ = operation;
        open_ = false;
    }
    // Waits (bounded) until a held call has arrived.
    bool wait_until_holding(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    char* answer(const char* operation, const char* payload) {
        std::unique_lock lock(mutex_);
        auto parsed = fw::parse_json(payload);
        calls_.push_back({operation, parsed ? *parsed : fw::json("<not JSON>")});
        if (!held_.empty() && held_ == operation) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
            holding_ = false;
        }
        auto found = replies_.find(operation);
        std::optional<std::string> text = found != replies_.end() ? found->second : default_reply(operation);
        if (!text) return nullptr;
        return ::strdup(text->c_str());
    }
    static std::optional<std::string> default_reply(const std::string& operation) {
        if (operation == "permissions") return R"({"screen":true,"accessibility":true})";
        if (operation == "observe")
            return R"({"window":{"id":77,"pid":12,"x":10,"y":20,"width":300,"height":200},)"
                   R"("image":"data:image/jpeg;base64,AAAA","textTargets":[]})";
        if (operation == "apps") return R"({"apps":[]})";
        return R"({"ok":true})";
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NativeCall> calls_;
    std::map<std::string, std::optional<std::string>> replies_;
    std::string held_;
    bool open_ = false;
    bool holding_ = false;
};

} // namespace computer_test
