// zel-backup: full and incremental backups of a device through its snapshot, their
// verification, and a demonstration on a disk that keeps being written.
//
//     zel-backup full SOURCE -o IMAGE [--changes FILE]
//     zel-backup incremental SOURCE --base IMAGE --changes FILE -o IMAGE [--new-changes FILE]
//     zel-backup verify IMAGE --against SOURCE
//     zel-backup demo [--size MiB]
//
// --threads N lends N IO threads to the snapshot, --readers N keeps N reads of it in flight.
// SOURCE is an image file or "IMG:N", its partition N, attached to a machine of this process;
// with --connect CTL, a device of the xsnd server whose control socket is CTL. Exit status 0
// on success, 1 when the job failed or the image does not verify, 2 for a usage error, 130, 143
// and 129 after SIGINT, SIGTERM and SIGHUP (the snapshot stopped and the partial outputs
// removed first).
#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/zel_backup/demo.h"
#include "tools/zel_backup/embedded.h"
#include "tools/zel_backup/files.h"
#include "tools/zel_backup/image.h"
#include "tools/zel_backup/jobs.h"
#include "tools/zel_backup/progress.h"
#include "tools/zel_backup/remote.h"

#ifndef ZEL_BACKUP_VERSION
// Parses the command line, runs one job and turns its JSON report into output and an exit status.
// The subcommands bind their options to shared variables, which main copies into the job options
// once parsing is done. For a backup, open_source picks the remote or the embedded source and main
// fills in default file names before calling the job. Jobs report failure in two ways, by throwing
// or by a report whose ok is false, and both end in a nonzero status.
#define ZEL_BACKUP_VERSION "1.0"
#endif

namespace {

// A whole decimal number in [lo, hi], nothing before or after it.
CLI::Validator whole_number(long lo, long hi) {
  std::string range = std::to_string(lo) + ".." + std::to_string(hi);
  // The lambda captures by value because it runs inside app.parse, long after whole_number has
  // returned.
  return CLI::Validator(
      [lo, hi, range](std::string &s) -> std::string {
        long v = 0;
        auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars stops at the first character that is no digit, so for 8x it yields 8 with end
        // before the x, and the end test refuses it. It skips no leading blanks and takes no plus
        // sign.
        if (s.empty() || err != std::errc() || end != s.data() + s.size())
          return "'" + s + "' is not a whole number in " + range;
        if (v < lo || v > hi) return "'" + s + "' is out of range " + range;
        // CLI11 takes an empty string from a validator as acceptance; other text becomes the error
        // message.
        return "";
      },
      "NUMBER in " + range);
}

// Targets of the options that several subcommands offer. Parsing fills threads, readers and rate,
// not job: main copies them over afterwards, so a new copy option needs a line there too.
struct common {
  bool json = false, quiet = false;
  job_options job;
  std::string connect, nbd;
  int threads = 2, readers = job_options{}.readers;
  double rate = 0;
};

void add_common(CLI::App *cmd, common &c, bool copies) {
  cmd->add_flag("--json", c.json, "print one JSON report object on standard output");
  cmd->add_flag("-q,--quiet", c.quiet, "no progress bar");
  // verify passes false: it has no snapshot to lend threads to and no rate to limit.
  if (!copies) return;
  cmd->add_option("--threads", c.threads, "IO threads lent to the snapshot")->check(whole_number(1, 16));
  cmd->add_option("--readers", c.readers, "reads of the snapshot in flight at once")->check(whole_number(1, 16));
  // The variable is a double, but the check lets only whole numbers through: 50 is accepted, 2.5
  // is refused.
  cmd->add_option("--rate", c.rate, "the most MiB/s the copy may move (0: no limit)")->check(whole_number(0, 100000));
}

void add_connect(CLI::App *cmd, common &c) {
  cmd->add_option("--connect", c.connect, "control socket of an xsnd server: SOURCE is one of its devices (sda1)");
  cmd->add_option("--nbd", c.nbd, "the server's NBD unix socket (with --connect)");
}

// Leaves *img untouched for a server's device, so its path stays empty; main relies on that to
// tell whether there is a local source file that the outputs must not overwrite.
std::unique_ptr<snapshot_source> open_source(const std::string &spec, const common &c, private_dir &dir,
                                             image_source *img) {
  if (!c.connect.empty()) {
    if (c.nbd.empty()) throw zb_error("--connect needs --nbd SOCKET, the server's NBD socket");
    return std::make_unique<remote_source>(c.connect, c.nbd, spec);
  }
  if (!c.nbd.empty()) throw zb_error("--nbd is used only with --connect");
  *img = resolve_image(spec);
  return std::make_unique<embedded_source>(*img, dir);
}

// Prints whichever lines the report has fields for. The report is const, and operator[] on a const
// json must not be given a missing key, so each field that only some jobs set is tested with
// contains first. A verify report has no snapshot fields and returns early.
void print_text(const nlohmann::json &r) {
  const std::string verb = r.value("verb", "");
  auto mib = [](const nlohmann::json &v) { return human_bytes(v.get<uint64_t>()); };
  if (verb == "verify") {
    printf("verify %s against %s: %s (%s compared)\n", r["image"].get<std::string>().c_str(),
           r["against"].get<std::string>().c_str(), r["identical"].get<bool>() ? "identical" : "NOT IDENTICAL",
           mib(r["bytes_compared"]).c_str());
    if (r.contains("error")) printf("  %s\n", r["error"].get<std::string>().c_str());
    return;
  }
  printf("%s backup of %s through snapshot xsn%d: %s\n", verb.c_str(), r["device"].get<std::string>().c_str(),
         r["snapshot"].get<int>(), mib(r["bytes"]).c_str());
  // A negative freeze_ms leaves the timing line out.
  if (r["freeze_ms"].get<double>() >= 0)
    printf("  freeze took          %.3f ms; writers held for %.3f ms\n", r["freeze_ms"].get<double>(),
           r["writers_held_ms"].get<double>());
  double s = r["seconds"].get<double>();
  // A copy timed at 0 seconds shows a rate of 0 instead of dividing by zero; 1048576 bytes in 0.5
  // s give 2097152 per second.
  printf("  copied               %s in %.2f s (%s/s)%s%s\n", mib(r["bytes_copied"]).c_str(), s,
         human_bytes(s > 0 ? (uint64_t)(r["bytes_copied"].get<double>() / s) : 0).c_str(), r.contains("image") ? " to " : "",
         r.contains("image") ? r["image"].get<std::string>().c_str() : "");
  // The total is rounded up so that a short last chunk counts: 1000000 bytes in chunks of 65536
  // make 16, not 15.
  if (r.contains("chunks_copied"))
    printf("  chunks copied        %llu of %llu (changed since the base %s)\n",
           (unsigned long long)r["chunks_copied"].get<uint64_t>(),
           (unsigned long long)((r["bytes"].get<uint64_t>() + r["chunk_bytes"].get<uint64_t>() - 1) / r["chunk_bytes"].get<uint64_t>()),
           r["base"].get<std::string>().c_str());
  if (r.contains("writes_before"))
    printf("  writes               %llu before the backup began, %llu while it ran\n",
           (unsigned long long)r["writes_before"].get<uint64_t>(), (unsigned long long)r["writes_during"].get<uint64_t>());
  // run_full sets this field only when the source returns a count that is not negative.
  if (r.contains("chunks_preserved"))
    printf("  chunks preserved     %llu (%s)\n", (unsigned long long)r["chunks_preserved"].get<uint64_t>(),
           human_bytes(r["chunks_preserved"].get<uint64_t>() * r["chunk_bytes"].get<uint64_t>()).c_str());
  if (r.contains("chunks_changed_during"))
    printf("  written meanwhile    %llu chunks (%s, each counted once)\n",
           (unsigned long long)r["chunks_changed_during"].get<uint64_t>(),
           human_bytes(r["chunks_changed_during"].get<uint64_t>() * r["chunk_bytes"].get<uint64_t>()).c_str());
  // The joined string is a temporary that lives until printf returns, so its c_str() may be passed
  // here but not kept in a variable.
  printf("  tracking             %s%s%s\n",
         r["tracking_complete"].get<bool>() ? "complete" : ("not complete: " + r.value("tracking_why", std::string())).c_str(),
         r.contains("changes") ? " -> " : "", r.contains("changes") ? r["changes"].get<std::string>().c_str() : "");
  // A block that was not read back counts against the image just as a wrong one does: at 1 MiB
  // there are 256 blocks, and 250 read back with 3 wrong print as 247 of 256.
  if (r.contains("consistent"))
    printf("  image                %s: %llu of %llu blocks as the device held them after write %llu\n",
           r["consistent"].get<bool>() ? "consistent" : "INCONSISTENT",
           (unsigned long long)(r["blocks_read_back"].get<uint64_t>() - r["blocks_wrong"].get<uint64_t>()),
           (unsigned long long)(r["bytes"].get<uint64_t>() / 4096), (unsigned long long)r["snapshot_after_write"].get<uint64_t>());
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"zel-backup: consistent full and incremental backups of a device that is in use"};
  app.set_version_flag("--version", "zel-backup " ZEL_BACKUP_VERSION);
  // Exactly one subcommand per run, which is what lets them bind the same source, image and
  // changes variables.
  app.require_subcommand(1);
  common c;
  std::string source, image, changes, new_changes, base, against;
  demo_options demo;

  CLI::App *full = app.add_subcommand("full", "copy the whole device at one moment");
  full->add_option("SOURCE", source, "image file, IMG:N for its partition N, or (with --connect) a device")->required();
  full->add_option("-o,--output", image, "the image to write")->required();
  full->add_option("--changes", changes, "the changes file for the next incremental backup (default: IMAGE.changes)");
  add_common(full, c, true);
  add_connect(full, c);

  CLI::App *incr = app.add_subcommand("incremental", "copy only the chunks written since the previous backup");
  incr->add_option("SOURCE", source, "the device of the previous backup")->required();
  incr->add_option("--base", base, "the image the previous backup wrote")->required();
  incr->add_option("--changes", changes, "the previous backup's changes file")->required();
  // The two may be one file because run_incremental has read the base to its end before it commits
  // the new image.
  incr->add_option("-o,--output", image, "the image to write (may be the base)")->required();
  incr->add_option("--new-changes", new_changes, "where this run's changes file goes (default: over --changes)");
  add_common(incr, c, true);
  add_connect(incr, c);

  CLI::App *verify = app.add_subcommand("verify", "compare an image with the device as it was at the snapshot");
  verify->add_option("IMAGE", image, "the backup image")->required();
  verify->add_option("--against", against, "the device's contents at the snapshot: a file, or IMG:N")->required();
  add_common(verify, c, false);

  CLI::App *demo_cmd = app.add_subcommand("demo", "a backup of a disk of its own that keeps being written, checked");
  demo_cmd->add_option("--size", demo.mib, "the demo disk's size in MiB")->check(whole_number(1, 4096));
  demo_cmd->add_option("--image", demo.image, "keep the image here");
  demo_cmd->add_option("--changes", demo.changes, "keep the changes file here");
  add_common(demo_cmd, c, true);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // exit prints the message or help text and returns 0 for --help and --version. Its other codes
    // are folded into 2, to keep usage errors apart from failed jobs.
    int code = app.exit(e);
    return code ? 2 : 0;
  }
  c.job.io_threads = c.threads;
  c.job.readers = c.readers;
  c.job.rate_mib = c.rate;
  // The bar is also off with --json, not just with --quiet.
  c.job.progress = !c.quiet && !c.json;
  // A copy, so it has to come after the fields of c.job are set.
  demo.job = c.job;
  catch_stop_signals();

  nlohmann::json report;
  try {
    if (verify->parsed()) {
      report = run_verify(image, against);
    } else if (demo_cmd->parsed()) {
      report = run_demo(demo);
    } else {
      // Only a server's agent keeps tracking between two runs of this tool.
      if (incr->parsed() && c.connect.empty())
        throw zb_error("incremental backups need --connect: the embedded machine ends with each run, so the writes "
                       "made between two runs are not tracked");
      // Declared before src, so the directory is destroyed after the source that was given it, on
      // errors too.
      private_dir dir;
      image_source img;
      std::unique_ptr<snapshot_source> src = open_source(source, c, dir, &img);
      // img.path has the partition suffix removed, so for the source disk.img:1 an output named
      // disk.img is compared with the file really being read.
      if (!img.path.empty()) check_distinct(image, "the image", img.path, "the source", input_path);
      if (full->parsed()) {
        if (changes.empty()) changes = image + ".changes";
        // Comes after the default name is filled in, so that a derived name is checked like a
        // given one.
        if (!img.path.empty()) check_distinct(changes, "the changes file", img.path, "the source", input_path);
        report = run_full(*src, image, changes, c.job);
      } else {
        // The old file can be replaced because run_incremental parses it before anything is
        // written.
        if (new_changes.empty()) new_changes = changes;
        report = run_incremental(*src, base, changes, image, new_changes, c.job);
      }
    }
  } catch (const zb_interrupted &e) {
    // Unwinding has already destroyed src and dir when this handler runs, hence the past tense.
    fprintf(stderr, "zel-backup: %s; the snapshot was stopped and partial files removed\n", e.what());
    if (c.json) printf("%s\n", nlohmann::json{{"ok", false}, {"error", e.what()}}.dump().c_str());
    // The shell's convention for a death by signal: SIGTERM is 15, which gives 143.
    return 128 + e.signal;
  } catch (const std::exception &e) {
    fprintf(stderr, "zel-backup: %s\n", e.what());
    // With --json, standard output still gets one object when a job throws, and the plain message
    // goes to standard error.
    if (c.json) printf("%s\n", nlohmann::json{{"ok", false}, {"error", e.what()}}.dump().c_str());
    return 1;
  }
  if (c.json)
    printf("%s\n", report.dump().c_str());
  else
    print_text(report);
  // A verify that finds a difference returns normally with ok false, so its report is printed
  // first and the status set here. A report without ok counts as failed.
  if (!report.value("ok", false)) {
    fprintf(stderr, "zel-backup: %s\n",
            report.contains("error") ? report["error"].get<std::string>().c_str() : "the image is not consistent");
    return 1;
  }
  return 0;
}
