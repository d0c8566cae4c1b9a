/*
 * Passes queued codec requests to a Python script through files in a temporary directory. add()
 * stores an input under its index, and run() lists operation, level and index one per line, starts
 * the interpreter once and loads the answers into slots with those same indexes. Requests must
 * therefore be added before run().
 */
#include "testing/codec_oracle.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace testing_support {

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool readFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

std::size_t CodecOracle::add(const std::string& op, const std::string& input, int level) {
  const std::size_t i = requests_.size();
  writeFile(dir_.file("in-" + std::to_string(i)), input);
  requests_.push_back({op, level});
  return i;
}

bool CodecOracle::run() {
  std::ostringstream list;
  for (std::size_t i = 0; i < requests_.size(); ++i) list << requests_[i].op << ' ' << requests_[i].level << ' ' << i << '\n';
  writeFile(dir_.file("requests"), list.str());
  int status = 0;
  runCommand(std::string("'") + QVT_SYSTEM_PYTHON + "' '" + QVT_SOURCE_DIR + "/testing/" + script_ + "' '" + dir_.path() + "'",
             &status);
  if (status != 0) return false;
  outputs_.assign(requests_.size(), {});
  failed_.assign(requests_.size(), false);
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    // An absent out file marks the request as failed, whereas an empty one counts as a valid,
    // empty answer.
    if (!readFile(dir_.file("out-" + std::to_string(i)), &outputs_[i])) failed_[i] = true;
  }
  return true;
}

}  // namespace testing_support
