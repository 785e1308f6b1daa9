// The C++ side of bench/python_read.py: Application::read of a Python bytes
// object timed in C++, so that the Python read of the same bytes can be set
// beside it in the same process.

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include <morvex_package/morvex_package.hpp>

namespace py = pybind11;

PYBIND11_MODULE(cpp_read_timer, module) {
  module.def(
      "read_seconds",
      [](const py::bytes& data) {
        const std::string_view bytes = data;
        const std::span input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto start = std::chrono::steady_clock::now();
        auto app = morvex_package::Application::read(input);
        const auto stop = std::chrono::steady_clock::now();
        if (!app) throw std::runtime_error(app.error().to_string());
        // Like the C++ benchmarks, the package is freed after the clock stops.
        return std::chrono::duration<double>(stop - start).count();
      },
      "Seconds that one Application::read of `data` takes in C++.");
}
