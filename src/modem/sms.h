// Readers of the answers that carry text messages and USSD results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbalt::modem {

// A message as a listing or a read gives it: its storage index (-1 when unreadable) and its PDU.
struct StoredPDU {
  int Index = -1;
  std::string PDU;
  bool operator==(const StoredPDU&) const = default;
};

// Every "+CMGL:" line of a listing that has a line after it, with that line as its PDU.
std::vector<StoredPDU> listedPDUs(const std::vector<std::string>& lines);
// The PDU after the first "+CMGR:" line of a read; empty when there is none.
std::string readPDU(const std::vector<std::string>& lines);

// A "+CUSD:" result: the code (0 done, 1 the network waits for a further answer, 2 ended by the
// network, 3 answered elsewhere, 4 not supported, 5 network time-out; -1 unreadable), the
// decoded text and the data coding scheme.
struct CUSD {
  int Code = -1;
  std::string Text;
  int Scheme = 0;
};
CUSD parseCUSD(std::string_view line);

}  // namespace orbalt::modem
