#include "rtc/gst/sdp_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace dravonik::rtc::gst {
namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<int> Number(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

struct Offered {
  int payloadType = 0;
  std::map<std::string, std::string> fmtp;
  bool pli = false;
  bool fir = false;
};

// 0 is best.
int Rank(const Offered& codec) {
  const bool mode1 = codec.fmtp.contains("packetization-mode") && codec.fmtp.at("packetization-mode") == "1";
  const std::string profile = codec.fmtp.contains("profile-level-id") ? Lower(codec.fmtp.at("profile-level-id")) : "";
  int rank = 4;
  if (profile == "42e01f") {
    rank = 0;
  } else if (profile.starts_with("42e0")) {
    rank = 1;
  } else if (profile.starts_with("42")) {
    rank = 2;
  } else if (profile.empty()) {
    rank = 3;  // no profile stated: baseline by default
  }
  return (mode1 ? 0 : 10) + rank;
}

}  // namespace

Result<H264Codec> ChooseH264Codec(std::string_view sdp) {
  std::vector<Offered> offered;
  bool inVideo = false;
  auto find = [&](int pt) -> Offered* {
    for (Offered& codec : offered) {
      if (codec.payloadType == pt) return &codec;
    }
    return nullptr;
  };
  for (std::string_view line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      if (inVideo && !offered.empty()) break;  // the first video section with H.264 decides
      inVideo = line.starts_with("m=video ");
      continue;
    }
    if (!inVideo || !line.starts_with("a=")) continue;
    line.remove_prefix(2);
    const std::size_t colon = line.find(':');
    const std::size_t space = line.find(' ');
    if (colon == std::string_view::npos || space == std::string_view::npos || space < colon) continue;
    const std::string_view attribute = line.substr(0, colon);
    const std::optional<int> pt = Number(line.substr(colon + 1, space - colon - 1));
    const std::string_view value = line.substr(space + 1);
    if (!pt) continue;
    if (attribute == "rtpmap") {
      if (Lower(value).starts_with("h264/90000")) offered.push_back({.payloadType = *pt});
    } else if (Offered* codec = find(*pt); codec && attribute == "fmtp") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        std::string_view pair = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        codec->fmtp[Lower(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
      }
    } else if (codec && attribute == "rtcp-fb") {
      const std::string feedback = Lower(value);
      if (feedback == "nack pli") codec->pli = true;
      if (feedback == "ccm fir") codec->fir = true;
    }
  }
  if (offered.empty()) return Fail("the offer has no H.264 video codec");
  const Offered& best = *std::ranges::min_element(offered, {}, Rank);  // the first of equal rank
  H264Codec codec{.payloadType = best.payloadType, .pli = best.pli, .fir = best.fir};
  if (best.fmtp.contains("profile-level-id")) codec.profileLevelId = Lower(best.fmtp.at("profile-level-id"));
  return codec;
}

std::string WithFormatParameter(std::string_view sdp, int payloadType, std::string_view name, std::string_view value) {
  const std::string fmtp = fmt::format("a=fmtp:{} ", payloadType);
  const std::string rtpmap = fmt::format("a=rtpmap:{} ", payloadType);
  const std::string eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const bool hasFmtp = std::ranges::any_of(Lines(sdp), [&](std::string_view line) { return line.starts_with(fmtp); });
  std::string result;
  for (std::string_view line : Lines(sdp)) {
    if (line.empty()) continue;
    result.append(line);
    if (line.starts_with(fmtp)) {
      bool present = false;
      std::string_view parameters = line.substr(fmtp.size());
      while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        std::string_view pair = parameters.substr(0, semicolon);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (Lower(pair.substr(0, pair.find('='))) == Lower(name)) present = true;
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
      }
      if (!present) result += fmt::format(";{}={}", name, value);
    }
    result += eol;
    if (!hasFmtp && line.starts_with(rtpmap)) result += fmt::format("{}{}={}{}", fmtp, name, value, eol);
  }
  return result;
}

std::vector<std::string> MediaIds(std::string_view sdp) {
  std::vector<std::string> mids;
  for (std::string_view line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty()) {
      mids.back() = std::string(line.substr(6));
    }
  }
  return mids;
}

namespace {

// "user:pass" and the like inside a URL.
std::string Escape(std::string_view text) {
  std::string escaped;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return escaped;
}

}  // namespace

Result<StackIceServers> ToStackIceServers(const std::vector<IceServer>& servers) {
  StackIceServers result;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const std::size_t colon = url.find(':');
      const std::string scheme = Lower(url.substr(0, colon == std::string::npos ? 0 : colon));
      if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") {
        return Failf("invalid ICE server URL \"{}\": unknown scheme", url);
      }
      std::string_view rest = std::string_view(url).substr(colon + 1);
      if (rest.starts_with("//")) rest.remove_prefix(2);
      const std::size_t question = rest.find('?');
      const std::string_view query = question == std::string_view::npos ? "" : rest.substr(question);
      const std::string_view address = rest.substr(0, question);
      const std::size_t portColon = address.rfind(':');
      const std::string_view host = address.substr(0, portColon);
      if (portColon != std::string_view::npos && !Number(address.substr(portColon + 1))) {
        return Failf("invalid ICE server URL \"{}\": bad port", url);
      }
      if (host.empty()) continue;
      if (scheme.starts_with("stun")) {
        if (!result.stun) result.stun = fmt::format("stun://{}", address);
      } else {
        result.turn.push_back(
            fmt::format("{}://{}:{}@{}{}", scheme, Escape(server.username), Escape(server.credential), address, query));
      }
    }
  }
  return result;
}

}  // namespace dravonik::rtc::gst
