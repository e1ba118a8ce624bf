/*
 * Works out the virtual machine's size from the configured budgets and the host report, then
 * writes it with the image addresses and digests into the embedded template.
 */
#include "runtime/lima_definition.h"

#include <algorithm>
#include <limits>

#include "runtime/install_files.h"
#include "platform/releases.h"

namespace cv {
namespace {

// Replaces the first occurrence only, and leaves the text as it is when the placeholder is absent.
// A placeholder used twice in the template would keep its second occurrence.
void replace_once(std::string& text, std::string_view placeholder, const std::string& value) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

LimaSizing lima_sizing(uint32_t memory_budget_mib, uint32_t workload_disk_gib,
                       const JsonMap& machine) {
  LimaSizing s;
  // Added in 64 bits, so a budget near the uint32_t maximum is capped below instead of wrapping to
  // a small number. A budget of 4096 gives 4864 MiB, and a workload disk of 20 gives 32 GiB.
  uint64_t memory = static_cast<uint64_t>(memory_budget_mib) + 768;
  s.memory_mib = static_cast<uint32_t>(
      std::min<uint64_t>(memory, std::numeric_limits<uint32_t>::max()));
  uint64_t disk = static_cast<uint64_t>(workload_disk_gib) + 12;
  s.disk_gib = static_cast<uint32_t>(std::min<uint64_t>(disk, std::numeric_limits<uint32_t>::max()));
  s.cpus = 2;
  auto cores = machine.find("cores");
  if (cores != machine.end() && cores->is_number_integer()) {
    // A negative count is not a count; an unsigned one is non-negative by type.
    if (cores->is_number_unsigned()) {
      // The cap comes before the narrowing cast, so a huge count becomes 4 and not its low 32
      // bits.
      s.cpus = static_cast<uint32_t>(std::min<uint64_t>(cores->get<uint64_t>(), 4));
    } else if (cores->get<int64_t>() >= 0) {
      s.cpus = static_cast<uint32_t>(std::min<int64_t>(cores->get<int64_t>(), 4));
    }
  }
  return s;
}

std::string lima_instance_definition(const LimaSizing& sizing, const ReleaseTable& r) {
  std::string text(install_files::embedded_install_file("workloads.yaml.in"));
  replace_once(text, "@ARM64_IMAGE_URL@", r.ubuntu_arm64.url);
  replace_once(text, "@ARM64_IMAGE_SHA256@", r.ubuntu_arm64.sha256);
  replace_once(text, "@AMD64_IMAGE_URL@", r.ubuntu_amd64.url);
  replace_once(text, "@AMD64_IMAGE_SHA256@", r.ubuntu_amd64.sha256);
  replace_once(text, "@MEMORY@", std::to_string(sizing.memory_mib));
  replace_once(text, "@DISK@", std::to_string(sizing.disk_gib));
  replace_once(text, "@CPUS@", std::to_string(sizing.cpus));
  return text;
}

}  // namespace cv
