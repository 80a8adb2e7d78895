/*
 * Gets the time by calling `time` on the object that global::time looks up, and converts the
 * result to a C double.
 */
#include "clock.hpp"

#include "../identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kTime{"time"};

}  // namespace

bool read_clock(const Call& call, double& seconds) {
    Ref time_module = call.lookup(global::time);
    if (!time_module) {
        return false;
    }
    Ref reading = invoke_method(time_module.get(), kTime, {});
    if (!reading) {
        return false;
    }
    seconds = PyFloat_AsDouble(reading.get());
    // -1.0 can also be a real reading, so it means failure only while an exception is pending.
    return !(seconds == -1.0 && PyErr_Occurred());
}

}  // namespace lorvane::outside
