// Generated message accessors against libprotobuf's generated C++ classes of
// the same schema: scalar get/set (on a root class and on a class reads make
// on demand), string get/set, reading an unset sub-message
// (ours creates it on demand, the reference answers its default instance),
// and the first write through such a sub-message (ours attaches the chain,
// the reference allocates through mutable_).

#include <benchmark/benchmark.h>

#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "reference/message_test.pb.h"

namespace {

using Reference = qvt::test::message::TestAllTypes;

void scalarSetGetOurs(benchmark::State& state) {
  auto message = QVTx_TestAllTypes::message();
  QVTx_TestAllTypes* m = message.get();
  std::int64_t sum = 0;
  std::int32_t i = 0;
  for (auto _ : state) {
    m->setOptInt32(i++);
    m->setOptDouble(1.5);
    sum += m->optInt32() + m->defInt32() + static_cast<std::int64_t>(m->optDouble());
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}

void scalarSetGetReference(benchmark::State& state) {
  Reference m;
  std::int64_t sum = 0;
  std::int32_t i = 0;
  for (auto _ : state) {
    m.set_opt_int32(i++);
    m.set_opt_double(1.5);
    sum += m.opt_int32() + m.def_int32() + static_cast<std::int64_t>(m.opt_double());
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}

// The same on a class that reads can make on demand: its setters also test
// for a parent to tell (the class above has none, so its setters do not).
void childScalarSetGetOurs(benchmark::State& state) {
  auto message = QVTx_TestChild::message();
  QVTx_TestChild* m = message.get();
  std::int64_t sum = 0;
  std::int32_t i = 0;
  for (auto _ : state) {
    m->setValue(i++);
    sum += m->value();
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}

void childScalarSetGetReference(benchmark::State& state) {
  qvt::test::message::TestChild m;
  std::int64_t sum = 0;
  std::int32_t i = 0;
  for (auto _ : state) {
    m.set_value(i++);
    sum += m.value();
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}

void stringSetGetOurs(benchmark::State& state) {
  auto message = QVTx_TestAllTypes::message();
  QVTx_TestAllTypes* m = message.get();
  std::size_t sum = 0;
  for (auto _ : state) {
    m->setOptString("a short value");
    sum += m->optString().size() + m->defString().size();
    benchmark::DoNotOptimize(sum);
  }
}

void stringSetGetReference(benchmark::State& state) {
  Reference m;
  std::size_t sum = 0;
  for (auto _ : state) {
    m.set_opt_string("a short value");
    sum += m.opt_string().size() + m.def_string().size();
    benchmark::DoNotOptimize(sum);
  }
}

void readUnsetSubMessageOurs(benchmark::State& state) {
  auto message = QVTx_TestAllTypes::message();
  QVTx_TestAllTypes* m = message.get();
  std::int64_t sum = 0;
  for (auto _ : state) {
    sum += m->optMessage()->child()->value();
    benchmark::DoNotOptimize(sum);
  }
}

void readUnsetSubMessageReference(benchmark::State& state) {
  Reference m;
  std::int64_t sum = 0;
  for (auto _ : state) {
    sum += m.opt_message().child().value();
    benchmark::DoNotOptimize(sum);
  }
}

void createNestedOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto m = QVTx_TestAllTypes::message();
    m->optMessage()->child()->setValue(7);
    m->repInt32Array()->addInt32(1);
    benchmark::DoNotOptimize(m.get());
  }
}

void createNestedReference(benchmark::State& state) {
  for (auto _ : state) {
    Reference m;
    m.mutable_opt_message()->mutable_child()->set_value(7);
    m.add_rep_int32(1);
    benchmark::DoNotOptimize(&m);
  }
}

}  // namespace

BENCHMARK(scalarSetGetOurs)->Name("pb_accessors.scalar_set_get/ours");
BENCHMARK(scalarSetGetReference)->Name("pb_accessors.scalar_set_get/reference");
BENCHMARK(childScalarSetGetOurs)->Name("pb_accessors.scalar_set_get_made_on_demand_class/ours");
BENCHMARK(childScalarSetGetReference)->Name("pb_accessors.scalar_set_get_made_on_demand_class/reference");
BENCHMARK(stringSetGetOurs)->Name("pb_accessors.string_set_get/ours");
BENCHMARK(stringSetGetReference)->Name("pb_accessors.string_set_get/reference");
BENCHMARK(readUnsetSubMessageOurs)->Name("pb_accessors.read_unset_submessage/ours");
BENCHMARK(readUnsetSubMessageReference)->Name("pb_accessors.read_unset_submessage/reference");
BENCHMARK(createNestedOurs)->Name("pb_accessors.autocreate_chain_and_array/ours");
BENCHMARK(createNestedReference)->Name("pb_accessors.autocreate_chain_and_array/reference");
