// The capture operations' pure rules: the shape of a stream's "out" path and
// how a filter's words are laid into the tool's argument vector.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_pulse.h"

namespace {

const std::string k_hex = "0123456789abcdef0123456789abcdef";

TEST(PcapOutPathTest, OnlyTheCacheFileShapeIsAccepted) {
  std::string longdir = "/" + std::string(239, 'd') + "/pcap_cache/";  // 289 with the name
  struct {
    std::string path;
    int ok;
  } cases[] = {
      {"/share/x/pcap_cache/" + k_hex + ".pcap", 1},
      {"/a-b_c.d/pcap_cache/" + k_hex + ".pcap", 1},
      {longdir + k_hex + ".pcap", 1},
      {"/" + longdir + k_hex + ".pcap", 0},  // 290 characters
      {"/pcap_cache/" + k_hex + ".pcap", 1},  // 49 characters
      {"/share/x/pcap_cache/0123456789ABCDEF0123456789abcdef.pcap", 0},
      {"/share/x/pcap_cache/" + k_hex + "0.pcap", 0},
      {"/share/x/pcap_cache/" + k_hex.substr(1) + ".pcap", 0},
      {"/share/x/pcap_cache/" + k_hex.substr(1) + "g.pcap", 0},
      {"/share/x/pcap_cache/" + k_hex + ".pcapx", 0},
      {"/share/x/pcap_cache/" + k_hex + "xpcap", 0},
      {"share/x/pcap_cache/" + k_hex + ".pcap", 0},
      {"/share/x/pcap_cachee/" + k_hex + ".pcap", 0},
      {"/share/../pcap_cache/" + k_hex + ".pcap", 0},
      {"/share/x y/pcap_cache/" + k_hex + ".pcap", 0},
      {"/share/x;/pcap_cache/" + k_hex + ".pcap", 0},
      {"/share/pcap_cache/x/" + k_hex + ".pcap", 1},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.ok, pcap_out_path_ok(c.path.c_str())) << c.path;
}

// Words go from the first free position up to position 25; runs of spaces
// make no empty words; whatever would pass position 25 is dropped.
TEST(PcapFilterWordsTest, WordsStopAtTheLastArgvPosition) {
  struct {
    int first;
    std::string bpf;
    std::vector<std::string> words;
  } cases[] = {
      {13, "port 53", {"port", "53"}},
      {13, "  udp   and  port 53 ", {"udp", "and", "port", "53"}},
      {13, "", {}},
      {13, "a b c d e f g h i j k l m n o", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}},
      {5, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17",
        "18", "19", "20", "21"}},
  };
  for (const auto &c : cases) {
    char bpf[256];
    snprintf(bpf, sizeof bpf, "%s", c.bpf.c_str());
    char *argv[PCAP_ARGV_LAST + 2];
    for (char *&a : argv) a = nullptr;
    int n = pcap_split_words(bpf, argv, c.first);
    std::vector<std::string> got;
    for (int i = c.first; i < n; i++) got.push_back(argv[i]);
    EXPECT_EQ(c.words, got) << c.bpf;
    EXPECT_EQ(nullptr, argv[n]) << c.bpf;
  }
}

}  // namespace
