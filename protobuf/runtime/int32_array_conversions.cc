#include "protobuf/runtime/int32_array_conversions.h"

namespace {

// Either 32-bit type: their storage is the same, and the values are taken
// bit for bit. Any other storage would be read past its end or misread.
template <class T>
platform::Ref<T> convert(const QVTx_PBArray* array) {
  if (array == nullptr) return T::arrayWithBuffer(nullptr, 0);
  if (array->valueType() != PBArrayValueTypeInt32 && array->valueType() != PBArrayValueTypeUInt32) return nullptr;
  return T::arrayWithBuffer(static_cast<const std::int32_t*>(array->data()), array->count());
}

}  // namespace

platform::Ref<QVTInt32Array> QVTInt32ArrayWithPBInt32Array(const QVTx_PBArray* array) {
  return convert<QVTInt32Array>(array);
}
platform::Ref<QVTInt32Array> QVTInt32ArrayWithPBUInt32Array(const QVTx_PBArray* array) {
  return convert<QVTInt32Array>(array);
}
platform::Ref<QVTMutableInt32Array> QVTMutableInt32ArrayWithPBInt32Array(const QVTx_PBArray* array) {
  return convert<QVTMutableInt32Array>(array);
}
platform::Ref<QVTMutableInt32Array> QVTMutableInt32ArrayWithPBUInt32Array(const QVTx_PBArray* array) {
  return convert<QVTMutableInt32Array>(array);
}
