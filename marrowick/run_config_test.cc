/*
 * Drives parse_options through a helper that resets the configuration, adds a program name and
 * captures both output streams in memory, then checks cfg fields, return codes and exact printed
 * texts. The cases cover the defaults, number and size parsing with its normalisations, refused
 * sizes, which of several options wins, the arguments that end parsing early, the layout of the
 * usage text and the end-reason strings. Every case goes through the helper, which calls
 * config_defaults first, so no case sees values left behind by an earlier one.
 */
#include "run_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct parsed_t {
  int rc;
  std::string out, err;
};

// The program name is prepended because parse_options starts at argv[1]. The const_cast is needed
// only because parse_options takes char **; the shown parser reads argv and never writes it.
parsed_t parse(std::vector<const char *> args) {
  config_defaults();
  args.insert(args.begin(), "marrowick");
  char *outbuf = nullptr, *errbuf = nullptr;
  size_t outlen = 0, errlen = 0;
  FILE *out = open_memstream(&outbuf, &outlen);
  FILE *err = open_memstream(&errbuf, &errlen);
  int rc = parse_options((int)args.size(), const_cast<char **>(args.data()), out, err);
  // open_memstream buffers are complete only after fclose, so the streams are closed before the
  // text is copied into parsed_t and the buffers are freed.
  fclose(out);
  fclose(err);
  parsed_t r{rc, outbuf, errbuf};
  free(outbuf);
  free(errbuf);
  return r;
}

TEST(Options, DefaultsWithoutArguments) {
  parsed_t r = parse({});
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(cfg.mode, MODE_LIVE);
  EXPECT_EQ(cfg.output, OUT_UI);
  EXPECT_EQ(cfg.profile, PROFILE_STANDARD);
  EXPECT_EQ(cfg.passes, 1);
  EXPECT_EQ(cfg.reserve_mb, -1);
  EXPECT_EQ(cfg.chunk_mb, 128);
  EXPECT_EQ(cfg.hard_threshold, 2);
  EXPECT_EQ(cfg.phys, 1);
  EXPECT_EQ(cfg.klog, 1);
}

// Each row lists the fields that come out of one argument list. " +64x" gives 64 because strtoll
// skips the blank, takes the sign and stops at x. "010" with base 0 is octal 8. "0" and "-3" for
// --chunk are reset to 128.
TEST(Options, ValuesAndNormalisations) {
  struct {
    std::vector<const char *> args;
    uint64_t mem_cap, seed;
    int64_t chunk_mb;
    int hard_threshold, retention_s;
  } cases[] = {
      {{"--mem", "512M"}, 536870912ull, 0, 128, 2, 0},
      {{"--mem", "2g"}, 2147483648ull, 0, 128, 2, 0},
      {{"--mem", "4096"}, 4096, 0, 128, 2, 0},
      {{"--mem", "1.5G"}, 1610612736ull, 0, 128, 2, 0},
      {{"--seed", "0x10"}, 0, 16, 128, 2, 0},
      {{"--seed", "010"}, 0, 8, 128, 2, 0},
      {{"--chunk", "0"}, 0, 0, 128, 2, 0},
      {{"--chunk", "-3"}, 0, 0, 128, 2, 0},
      {{"--chunk", " +64x"}, 0, 0, 64, 2, 0},
      {{"--hard-threshold", "0"}, 0, 0, 128, 1, 0},
      {{"--retention"}, 0, 0, 128, 2, 600},
      {{"--retention=30"}, 0, 0, 128, 2, 30},
      {{"--retention=0"}, 0, 0, 128, 2, 0},
      {{"--retentionX"}, 0, 0, 128, 2, 600},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_EQ(parse(c.args).rc, -1);
    EXPECT_EQ(cfg.mem_cap, c.mem_cap);
    EXPECT_EQ(cfg.seed, c.seed);
    EXPECT_EQ(cfg.chunk_mb, c.chunk_mb);
    EXPECT_EQ(cfg.hard_threshold, c.hard_threshold);
    EXPECT_EQ(cfg.retention_s, c.retention_s);
  }
}

// A size or block size that cannot mean what the user asked for is refused
// with the value named, not run as "no cap" or as an empty block.
TEST(Options, RefusesSizesThatMeanNothing) {
  // "nan" fails the isfinite check, "" has no number for strtod to read, and "-2G" is negative.
  // "7" is below the 8 MiB floor, and 2^44 MiB exceeds the largest block allowed.
  struct {
    std::vector<const char *> args;
    const char *err;
  } cases[] = {
      {{"--mem", "lots"}, "invalid value for --mem: lots (a size such as 512M or 2G)\n"},
      {{"--mem", "-2G"}, "invalid value for --mem: -2G (a size such as 512M or 2G)\n"},
      {{"--mem", ""}, "invalid value for --mem:  (a size such as 512M or 2G)\n"},
      {{"--mem", "nan"}, "invalid value for --mem: nan (a size such as 512M or 2G)\n"},
      {{"--chunk", "7"}, "invalid value for --chunk: 7 (blocks of 8 MiB or more, in MiB)\n"},
      // 2^44 MiB is 2^64 bytes: the block would wrap to 0 bytes.
      {{"--chunk", "17592186044416"}, "invalid value for --chunk: 17592186044416 (blocks of 8 MiB or more, in MiB)\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.args[0]) + " " + c.args[1]);
    parsed_t r = parse(c.args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // The smallest accepted values pass at once: a cap of 0 and a block of exactly 8 MiB.
  parsed_t r = parse({"--mem", "0", "--chunk", "8"});
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(cfg.mem_cap, 0u);  // 0 keeps its meaning: no cap
  EXPECT_EQ(cfg.chunk_mb, 8);
}

// Options set fields independently, so the later output option replaces the earlier one, and the
// long list below checks that each value option reached its field.
TEST(Options, LastOutputOptionWins) {
  parse({"--ui", "--json"});
  EXPECT_EQ(cfg.output, OUT_JSON);
  parse({"--json", "--ui2"});
  EXPECT_EQ(cfg.output, OUT_UI2);
  parse({"--full", "--thorough", "--strict", "--no-phys", "--no-klog", "--extended-tests", "--threads", "4",
         "--passes", "0", "--reserve", "0"});
  EXPECT_EQ(cfg.mode, MODE_FULL);
  EXPECT_EQ(cfg.profile, PROFILE_THOROUGH);
  EXPECT_EQ(cfg.strict + cfg.extended, 2);
  EXPECT_EQ(cfg.phys + cfg.klog, 0);
  EXPECT_EQ(cfg.threads, 4);
  EXPECT_EQ(cfg.passes, 0);
  EXPECT_EQ(cfg.reserve_mb, 0);
  EXPECT_EQ(cfg.badram, nullptr);
  parse({"--badram", "/tmp/pages"});
  EXPECT_STREQ(cfg.badram, "/tmp/pages");
}

TEST(Options, EndingArguments) {
  parsed_t r = parse({"--version"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Marrowick v0.4.0\n");

  // Without its value "--reserve" is reported as unknown. The usage text still goes to out, and
  // its first two lines are compared as a prefix.
  r = parse({"--reserve"});  // value missing: not a match
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, "unknown option: --reserve\n");
  EXPECT_EQ(r.out.rfind("Marrowick v0.4.0  --  trustworthy userspace RAM diagnostic\nUsage: marrowick [options]\n", 0), 0u);

  // Parsing stops at the first ending argument, so the order of --help and an unknown option
  // decides the status.
  r = parse({"--help", "--bogus"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  r = parse({"--bogus", "--help"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, "unknown option: --bogus\n");
  r = parse({"-h"});
  EXPECT_EQ(r.rc, 0);
}

TEST(Options, UsageLayout) {
  parsed_t r = parse({"--help"});
  std::vector<std::string> lines;
  size_t pos = 0;
  // Splits on newlines; pos ending at the text's length shows that the usage ends with a newline
  // and has no trailing partial line.
  for (size_t nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(r.out.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_EQ(pos, r.out.size());
  EXPECT_EQ(lines[19].substr(0, 20), "  --extended-tests  ");
  EXPECT_EQ(lines[20], "  --retention[=SEC] Add opt-in bit-fade/retention test (default 600s)");
  EXPECT_EQ(lines[32], "  --hard-threshold N Repeats at one address to classify HARD (default 2)");
  EXPECT_EQ(lines[35].substr(0, 20), "  --badram FILE     ");
  EXPECT_EQ(lines[36], "  --version, --help");
}

// 0 is END_UNKNOWN and 42 is out of range; both fall to the default text.
TEST(EndReason, Texts) {
  EXPECT_STREQ(end_reason_text(0), "unknown");
  EXPECT_STREQ(end_reason_text(1), "completed");
  EXPECT_STREQ(end_reason_text(2), "aborted: system memory pressure limits exceeded");
  EXPECT_STREQ(end_reason_text(3), "stopped by user");
  EXPECT_STREQ(end_reason_text(4), "aborted: mlock failed in --strict mode");
  EXPECT_STREQ(end_reason_text(5), "aborted: could not allocate test memory");
  EXPECT_STREQ(end_reason_text(42), "unknown");
}

}  // namespace
