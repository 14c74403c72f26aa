// A package of N MB (default 50, incompressible) offered by the stand-in on 127.0.0.1 to a
// user install in a temporary prefix: time from the start of the download to the switched
// `current` (download, signature check, unpacking, program check, switch), median of R runs
// (default 5), with and without Content-Length; and how many progress callbacks came.
// Usage: update_bench [MB] [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "support/package_writer.h"
#include "support/temp_dir.h"
#include "update/updater.h"

using namespace tavrine;
namespace fsys = std::filesystem;

// Installs version 0.7.10 into a temporary prefix with the real install script, then repeatedly
// updates it to a signed 0.7.11 package served by a local fake service. The outer loop serves the
// package with a known length and then chunked; the inner loop puts the old version back, checks
// for the update and times download_and_install. One callback counts the progress reports and
// another marks the end of the download, which splits that share from the total. A failed step
// ends the program with 1, so figures are printed only for a mode whose runs all succeeded.
int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  test::TempDir root;
  const auto prefix = root / "opt/tavrine";
  const auto first = root / "tavrine-0.7.10-linux-x86_64.tar.gz";
  test::write_all(first, test::tar_gz(test::release_entries("0.7.10")));
  if (std::system(fmt::format("'{}/scripts/install' --prefix '{}' --bin-dir '{}' --no-desktop '{}' >/dev/null",
                              TAVRINE_SOURCE_DIR, prefix.string(), (root / "bin").string(), first.string())
                      .c_str()) != 0)
    return 1;

  auto entries = test::release_entries("0.7.11");
  // The shift turns MB into bytes: 50 becomes 52,428,800. Noise keeps gzip from shrinking the
  // package below the size asked for.
  entries.push_back(test::file_entry("tavrine-0.7.11/lib/tavrine/blob", test::noise(mb << 20)));
  const std::string package = test::tar_gz(entries);
  test::Signer signer;
  const std::string signature = signer.sign(package, "tavrine 0.7.11 linux-x86_64");
  fake::FakeService service;

  update::UpdaterOptions options;
  // This string does not go through fmt, so the double braces stay in the endpoint as they are.
  options.endpoint = service.base_url() + "/update/{{target}}/{{current_version}}";
  options.public_key = signer.packaged_public_key();
  options.current_version = "0.7.10";
  options.self_exe = prefix / "versions/0.7.10/bin/tavrine";
  options.http.loopback_http = true;

  fmt::print("package: {:.1f} MB\n", package.size() / 1048576.0);
  for (bool chunked : {false, true}) {
    fake::UpdateRelease release;
    nlohmann::ordered_json m{{"version", "0.7.11"},
                             {"url", service.base_url() + "/update/package.tar.gz"},
                             {"signature", test::base64(signature)},
                             {"notes", nullptr}};
    // The chunked mode leaves the size out of the manifest as well, so neither source announces a
    // length.
    if (!chunked) m["size"] = package.size();
    release.manifest = m.dump();
    release.package = package;
    release.chunked = chunked;
    release.chunk_bytes = 256 * 1024;
    service.set_update(release);

    std::vector<double> total_ms, download_ms;
    std::size_t callbacks = 0, largest = 0;
    for (int i = 0; i < runs; ++i) {
      // Pointing current back comes before the removal, so it never names a deleted directory.
      // Without the removal, later runs would find 0.7.11 already unpacked.
      if (!update::point_current(prefix, "versions/0.7.10").ok()) return 1;
      fsys::remove_all(prefix / "versions/0.7.11");
      auto u = update::Updater::obtain(options);
      if (!u.ok()) return fmt::print(stderr, "{}\n", u.error()), 1;
      auto found = u->check();
      if (!found.ok() || !*found) return 1;
      // Reset for every run, so the printed callback figures are those of the last run, not a sum
      // or a median. The check above stays outside the timed span.
      callbacks = largest = 0;
      const auto start = std::chrono::steady_clock::now();
      // Overwritten by the second callback below; the time from there to the end is what follows
      // the download.
      auto downloaded = start;
      auto installed = u->download_and_install(
          **found,
          [&](std::size_t bytes, std::optional<std::uint64_t>) {
            ++callbacks;
            largest = std::max(largest, bytes);
          },
          [&] { downloaded = std::chrono::steady_clock::now(); });
      const auto end = std::chrono::steady_clock::now();
      if (!installed.ok()) return fmt::print(stderr, "{}\n", installed.error()), 1;
      total_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      download_ms.push_back(std::chrono::duration<double, std::milli>(downloaded - start).count());
    }
    std::sort(total_ms.begin(), total_ms.end());
    // The two lists are sorted separately, so the median total and the median download may come
    // from different runs. With 5 runs the median is index 2; an even count takes the upper of the
    // two middle values, also index 2 for 4 runs.
    std::sort(download_ms.begin(), download_ms.end());
    fmt::print("{:<20} download→verified→swapped median {:.0f} ms (min {:.0f}, max {:.0f}); download alone {:.0f} ms; "
               "{} progress callbacks, largest {} KiB\n",
               chunked ? "chunked:" : "Content-Length:", total_ms[total_ms.size() / 2], total_ms.front(),
               total_ms.back(), download_ms[download_ms.size() / 2], callbacks, largest / 1024);
  }
  return 0;
}
