#include "numpy.hpp"

#include "../frame/identifier.hpp"
#include "invoke.hpp"

namespace lorvane::outside {
namespace {

Identifier kEmpty{"empty"};
Identifier kFloat32{"float32"};

}  // namespace

Ref float32_array(const Call& call, PyObject* values) {
    // Each name is read at its use, in evaluation order: `np`, its `array`,
    // `np` again, its `float32`, then the call; a namespace changed by one
    // read is seen by the next.
    Ref np = call.lookup(global::np);
    Ref make_array = np ? attribute(np.get(), name::array) : Ref();
    Ref np_again = make_array ? call.lookup(global::np) : Ref();
    Ref float32 = np_again ? attribute(np_again.get(), kFloat32) : Ref();
    return float32 ? invoke(make_array.get(), {values}, {{name::dtype, float32.get()}}) : Ref();
}

Ref empty_float32_matrix(const Call& call, Py_ssize_t rows, Py_ssize_t columns) {
    Ref np = call.lookup(global::np);
    Ref make_empty = np ? attribute(np.get(), kEmpty) : Ref();
    Ref float32 = make_empty ? attribute(np.get(), kFloat32) : Ref();
    Ref shape = float32 ? steal(Py_BuildValue("(nn)", rows, columns)) : Ref();
    return shape ? invoke(make_empty.get(), {shape.get()}, {{name::dtype, float32.get()}}) : Ref();
}

}  // namespace lorvane::outside
