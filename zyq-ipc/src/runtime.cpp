#include "zyq/ipc/runtime.hpp"

#include <exception>

namespace zyq::ipc {

Result<std::unique_ptr<Runtime>, std::string> Runtime::start(unsigned threads) {
    try {
        return std::make_unique<Runtime>(threads);
    } catch (const std::exception& e) {
        return make_err(std::string(e.what()));
    }
}

Runtime::Runtime(unsigned threads) : guard_(boost::asio::make_work_guard(ioc_)) {
    try {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::wait() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void Runtime::shutdown() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace zyq::ipc
