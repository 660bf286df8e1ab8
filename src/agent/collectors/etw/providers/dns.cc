#include "agent/collectors/etw/providers/dns.h"

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "agent/collectors/etw/format_net.h"
#include "agent/utils/filter.h"

namespace ostrel::agent::collectors::etw::providers {

namespace {

using utils::Condition;
using utils::ConditionEndsWith;
using utils::ConditionEquals;
using utils::ConditionStartsWith;

using NamePair = std::pair<std::string_view, std::string_view>;

constexpr auto kRecordTypes = std::to_array<NamePair>({
    {"1", "A"},       {"2", "NS"},        {"5", "CNAME"},       {"6", "SOA"},         {"12", "PTR"},
    {"15", "MX"},     {"16", "TXT"},      {"17", "RP"},         {"18", "AFSDB"},      {"24", "SIG"},
    {"25", "KEY"},    {"28", "AAAA"},     {"29", "LOC"},        {"33", "SRV"},        {"35", "NAPTR"},
    {"36", "KX"},     {"37", "CERT"},     {"39", "DNAME"},      {"42", "APL"},        {"43", "DS"},
    {"44", "SSHFP"},  {"45", "IPSECKEY"}, {"46", "RRSIG"},      {"47", "NSEC"},       {"48", "DNSKEY"},
    {"49", "DHCID"},  {"50", "NSEC3"},    {"51", "NSEC3PARAM"}, {"52", "TLSA"},       {"53", "SMIMEA"},
    {"55", "HIP"},    {"59", "CDS"},      {"60", "CDNSKEY"},    {"61", "OPENPGPKEY"}, {"62", "CSYNC"},
    {"249", "TKEY"},  {"250", "TSIG"},    {"256", "URI"},       {"257", "CAA"},       {"32768", "TA"},
    {"32769", "DLV"},
});

// DNS response codes, then the Windows DNS errors (DNS_ERROR_RCODE_*) that stand for them.
constexpr auto kResponseCodes = std::to_array<NamePair>({
    {"0", "NOERROR"},    {"1", "FORMERR"},    {"2", "SERVFAIL"},    {"3", "NXDOMAIN"},
    {"4", "NOTIMP"},     {"5", "REFUSED"},    {"6", "YXDOMAIN"},    {"7", "YXRRSET"},
    {"8", "NXRRSET"},    {"9", "NOTAUTH"},    {"10", "NOTZONE"},    {"11", "DSOTYPENI"},
    {"16", "BADSIG"},    {"17", "BADKEY"},    {"18", "BADTIME"},    {"19", "BADMODE"},
    {"20", "BADNAME"},   {"21", "BADALG"},    {"22", "BADTRUNC"},   {"23", "BADCOOKIE"},
    {"87", "CLIENTERR"}, {"9001", "FORMERR"}, {"9002", "SERVFAIL"}, {"9003", "NXDOMAIN"},
    {"9004", "NOTIMP"},  {"9005", "REFUSED"}, {"9006", "YXDOMAIN"}, {"9007", "YXRRSET"},
    {"9008", "NXRRSET"}, {"9009", "NOTAUTH"}, {"9010", "NOTZONE"},  {"9016", "BADSIG"},
    {"9017", "BADKEY"},  {"9018", "BADTIME"}, {"9019", "BADMODE"},  {"9501", "NOERROR"},
});

std::string_view lookup(std::span<const NamePair> table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// The operating system's own services: updates, telemetry, sign-in, office and cloud. Suffixes
// where the vendor owns the whole zone, single hosts elsewhere.
const utils::ValueFilter& vendorServices() {
  static const utils::ValueFilter kFilter{
      {},
      {
          {".windowsupdate.com", ConditionEndsWith},
          {".update.microsoft.com", ConditionEndsWith},
          {".delivery.mp.microsoft.com", ConditionEndsWith},
          {".do.dsp.mp.microsoft.com", ConditionEndsWith},
          {"download.microsoft.com", ConditionEquals},
          {"licensing.mp.microsoft.com", ConditionEquals},
          {"displaycatalog.mp.microsoft.com", ConditionEquals},
          {"storecatalogrevocation.storequality.microsoft.com", ConditionEquals},
          {".events.data.microsoft.com", ConditionEndsWith},
          {".telemetry.microsoft.com", ConditionEndsWith},
          {".vortex-win.data.microsoft.com", ConditionEndsWith},
          {".settings.data.microsoft.com", ConditionEndsWith},
          {"settings-win.data.microsoft.com", ConditionEquals},
          {"watson.microsoft.com", ConditionEquals},
          {"oca.microsoft.com", ConditionEquals},
          {"browser.events.data.msn.com", ConditionEquals},
          {"login.microsoftonline.com", ConditionEquals},
          {"login.live.com", ConditionEquals},
          {"login.windows.net", ConditionEquals},
          {"account.live.com", ConditionEquals},
          {".msauth.net", ConditionEndsWith},
          {".msftauth.net", ConditionEndsWith},
          {"enterpriseregistration.windows.net", ConditionEquals},
          {"graph.microsoft.com", ConditionEquals},
          {"graph.windows.net", ConditionEquals},
          {".officeapps.live.com", ConditionEndsWith},
          {".office.net", ConditionEndsWith},
          {"officecdn.microsoft.com", ConditionEquals},
          {"config.office.com", ConditionEquals},
          {"ecs.office.com", ConditionEquals},
          {"outlook.office365.com", ConditionEquals},
          {"officeclient.microsoft.com", ConditionEquals},
          {".wns.windows.com", ConditionEndsWith},
          {".notify.windows.com", ConditionEndsWith},
          {"management.azure.com", ConditionEquals},
          {"time.windows.com", ConditionEquals},
          {".msedge.net", ConditionEndsWith},
          {".smartscreen.microsoft.com", ConditionEndsWith},
      }};
  return kFilter;
}

// Lookups every host makes whoever uses it: reverse and local names, connectivity probes,
// browsers' update and safe-browsing hosts, advertising, analytics and tracking, content
// delivery, social and video sites, certificate status and authorities.
const utils::ValueFilter& backgroundLookups() {
  static const utils::ValueFilter kFilter{{},
                                          {
                                              {".arpa", ConditionEndsWith},
                                              {".arpa.", ConditionEndsWith},
                                              {"localhost", ConditionEquals},
                                              {"..localmachine", ConditionEquals},
                                              {"www.msftconnecttest.com", ConditionEquals},
                                              {"ipv6.msftconnecttest.com", ConditionEquals},
                                              {"www.msftncsi.com", ConditionEquals},
                                              {"dns.msftncsi.com", ConditionEquals},
                                              {"connectivitycheck.gstatic.com", ConditionEquals},
                                              {"connectivitycheck.android.com", ConditionEquals},
                                              {"clients3.google.com", ConditionEquals},
                                              {"captive.apple.com", ConditionEquals},
                                              {"detectportal.firefox.com", ConditionEquals},
                                              {"nmcheck.gnome.org", ConditionEquals},
                                              {"network-test.debian.org", ConditionEquals},
                                              {"update.googleapis.com", ConditionEquals},
                                              {"safebrowsing.googleapis.com", ConditionEquals},
                                              {"sb-ssl.google.com", ConditionEquals},
                                              {"safebrowsing.google.com", ConditionEquals},
                                              {"clients1.google.com", ConditionEquals},
                                              {"clients2.google.com", ConditionEquals},
                                              {"clients4.google.com", ConditionEquals},
                                              {"tools.google.com", ConditionEquals},
                                              {"dl.google.com", ConditionEquals},
                                              {"aus5.mozilla.org", ConditionEquals},
                                              {"shavar.services.mozilla.com", ConditionEquals},
                                              {"firefox.settings.services.mozilla.com", ConditionEquals},
                                              {"content-signature-2.cdn.mozilla.net", ConditionEquals},
                                              {"incoming.telemetry.mozilla.org", ConditionEquals},
                                              {"push.services.mozilla.com", ConditionEquals},
                                              {"location.services.mozilla.com", ConditionEquals},
                                              {"download.mozilla.org", ConditionEquals},
                                              {"msedge.api.cdp.microsoft.com", ConditionEquals},
                                              {"edge.microsoft.com", ConditionEquals},
                                              {"config.edge.skype.com", ConditionEquals},
                                              {"autoupdate.geo.opera.com", ConditionEquals},
                                              {".gvt1.com", ConditionEndsWith},
                                              {".gvt2.com", ConditionEndsWith},
                                              {".doubleclick.net", ConditionEndsWith},
                                              {".googlesyndication.com", ConditionEndsWith},
                                              {".googleadservices.com", ConditionEndsWith},
                                              {".google-analytics.com", ConditionEndsWith},
                                              {".googletagmanager.com", ConditionEndsWith},
                                              {".googletagservices.com", ConditionEndsWith},
                                              {".adservice.google.com", ConditionEndsWith},
                                              {".2mdn.net", ConditionEndsWith},
                                              {".adnxs.com", ConditionEndsWith},
                                              {".adsrvr.org", ConditionEndsWith},
                                              {".criteo.com", ConditionEndsWith},
                                              {".criteo.net", ConditionEndsWith},
                                              {".rubiconproject.com", ConditionEndsWith},
                                              {".pubmatic.com", ConditionEndsWith},
                                              {".openx.net", ConditionEndsWith},
                                              {".casalemedia.com", ConditionEndsWith},
                                              {".taboola.com", ConditionEndsWith},
                                              {".outbrain.com", ConditionEndsWith},
                                              {".scorecardresearch.com", ConditionEndsWith},
                                              {".quantserve.com", ConditionEndsWith},
                                              {".hotjar.com", ConditionEndsWith},
                                              {".mixpanel.com", ConditionEndsWith},
                                              {".segment.io", ConditionEndsWith},
                                              {".amplitude.com", ConditionEndsWith},
                                              {".nr-data.net", ConditionEndsWith},
                                              {".demdex.net", ConditionEndsWith},
                                              {".omtrdc.net", ConditionEndsWith},
                                              {".everesttech.net", ConditionEndsWith},
                                              {".adsafeprotected.com", ConditionEndsWith},
                                              {".moatads.com", ConditionEndsWith},
                                              {".bluekai.com", ConditionEndsWith},
                                              {".krxd.net", ConditionEndsWith},
                                              {".rlcdn.com", ConditionEndsWith},
                                              {".agkn.com", ConditionEndsWith},
                                              {".mathtag.com", ConditionEndsWith},
                                              {".bidswitch.net", ConditionEndsWith},
                                              {".smartadserver.com", ConditionEndsWith},
                                              {".teads.tv", ConditionEndsWith},
                                              {".adform.net", ConditionEndsWith},
                                              {".amazon-adsystem.com", ConditionEndsWith},
                                              {".ads.linkedin.com", ConditionEndsWith},
                                              {".ads-twitter.com", ConditionEndsWith},
                                              {".app-measurement.com", ConditionEndsWith},
                                              {".crashlytics.com", ConditionEndsWith},
                                              {".appsflyer.com", ConditionEndsWith},
                                              {".adjust.com", ConditionEndsWith},
                                              {".clarity.ms", ConditionEndsWith},
                                              {".chartbeat.net", ConditionEndsWith},
                                              {".optimizely.com", ConditionEndsWith},
                                              {".tapad.com", ConditionEndsWith},
                                              {".exelator.com", ConditionEndsWith},
                                              {".contextweb.com", ConditionEndsWith},
                                              {".sharethrough.com", ConditionEndsWith},
                                              {".3lift.com", ConditionEndsWith},
                                              {".indexww.com", ConditionEndsWith},
                                              {".lijit.com", ConditionEndsWith},
                                              {".gumgum.com", ConditionEndsWith},
                                              {".akamaihd.net", ConditionEndsWith},
                                              {".akamaiedge.net", ConditionEndsWith},
                                              {".akamaized.net", ConditionEndsWith},
                                              {".akamai.net", ConditionEndsWith},
                                              {".edgekey.net", ConditionEndsWith},
                                              {".edgesuite.net", ConditionEndsWith},
                                              {".cloudfront.net", ConditionEndsWith},
                                              {".fastly.net", ConditionEndsWith},
                                              {".fastlylb.net", ConditionEndsWith},
                                              {".cdn.cloudflare.net", ConditionEndsWith},
                                              {".llnwd.net", ConditionEndsWith},
                                              {".edgecastcdn.net", ConditionEndsWith},
                                              {".azureedge.net", ConditionEndsWith},
                                              {".footprint.net", ConditionEndsWith},
                                              {".cdn77.org", ConditionEndsWith},
                                              {".jsdelivr.net", ConditionEndsWith},
                                              {".bootstrapcdn.com", ConditionEndsWith},
                                              {".gstatic.com", ConditionEndsWith},
                                              {".ytimg.com", ConditionEndsWith},
                                              {".fbcdn.net", ConditionEndsWith},
                                              {".twimg.com", ConditionEndsWith},
                                              {".licdn.com", ConditionEndsWith},
                                              {".msecnd.net", ConditionEndsWith},
                                              {".aspnetcdn.com", ConditionEndsWith},
                                              {".nsatc.net", ConditionEndsWith},
                                              {".facebook.com", ConditionEndsWith},
                                              {".facebook.net", ConditionEndsWith},
                                              {".instagram.com", ConditionEndsWith},
                                              {".cdninstagram.com", ConditionEndsWith},
                                              {".twitter.com", ConditionEndsWith},
                                              {".linkedin.com", ConditionEndsWith},
                                              {".youtube.com", ConditionEndsWith},
                                              {".googlevideo.com", ConditionEndsWith},
                                              {".youtube-nocookie.com", ConditionEndsWith},
                                              {".vimeo.com", ConditionEndsWith},
                                              {".vimeocdn.com", ConditionEndsWith},
                                              {".tiktok.com", ConditionEndsWith},
                                              {".tiktokcdn.com", ConditionEndsWith},
                                              {".pinterest.com", ConditionEndsWith},
                                              {".pinimg.com", ConditionEndsWith},
                                              {".reddit.com", ConditionEndsWith},
                                              {".redditstatic.com", ConditionEndsWith},
                                              {".snapchat.com", ConditionEndsWith},
                                              {".twitch.tv", ConditionEndsWith},
                                              {".ttvnw.net", ConditionEndsWith},
                                              {".netflix.com", ConditionEndsWith},
                                              {".nflxvideo.net", ConditionEndsWith},
                                              {".spotify.com", ConditionEndsWith},
                                              {".scdn.co", ConditionEndsWith},
                                              {"ocsp.digicert.com", ConditionEquals},
                                              {"crl3.digicert.com", ConditionEquals},
                                              {"crl4.digicert.com", ConditionEquals},
                                              {"cacerts.digicert.com", ConditionEquals},
                                              {"ocsp.sectigo.com", ConditionEquals},
                                              {"crl.sectigo.com", ConditionEquals},
                                              {"ocsp.comodoca.com", ConditionEquals},
                                              {"ocsp.usertrust.com", ConditionEquals},
                                              {"ocsp.globalsign.com", ConditionEquals},
                                              {"ocsp2.globalsign.com", ConditionEquals},
                                              {"crl.globalsign.com", ConditionEquals},
                                              {"ocsp.pki.goog", ConditionEquals},
                                              {"crl.pki.goog", ConditionEquals},
                                              {"x1.c.lencr.org", ConditionEquals},
                                              {"ocsp.entrust.net", ConditionEquals},
                                              {"crl.entrust.net", ConditionEquals},
                                              {"ocsp.godaddy.com", ConditionEquals},
                                              {"status.rapidssl.com", ConditionEquals},
                                              {"ocsp.msocsp.com", ConditionEquals},
                                              {"oneocsp.microsoft.com", ConditionEquals},
                                              {"ocsp.verisign.com", ConditionEquals},
                                              {"ocsp.apple.com", ConditionEquals},
                                              {"crl.microsoft.com", ConditionEquals},
                                              {"mscrl.microsoft.com", ConditionEquals},
                                              {".o.lencr.org", ConditionEndsWith},
                                              {".adroll.com", ConditionEndsWith},
                                              {".yieldmo.com", ConditionEndsWith},
                                              {".sonobi.com", ConditionEndsWith},
                                              {".whatsapp.net", ConditionEndsWith},
                                              {".fbsbx.com", ConditionEndsWith},
                                              {".stackpathdns.com", ConditionEndsWith},
                                              {".redditmedia.com", ConditionEndsWith},
                                              {"www.google.", ConditionStartsWith},
                                          }};
  return kFilter;
}

const std::vector<utils::ValueFilter>& queryNameFilters() {
  static const std::vector<utils::ValueFilter> kFilters{vendorServices(), backgroundLookups()};
  return kFilters;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of blanks: Windows writes "type:" and the type number two spaces apart.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// One answer of QueryResults: "type: <number> <name>" for a record that names another host, or
// an address. Anything else says nothing we can use.
void processSingleDNSAnswer(std::string_view piece, std::vector<event::DNSAnswerFields>& answers,
                            event::TextList& addresses) {
  if (piece.size() > 4 && piece.starts_with("type:")) {
    const auto parts = fields(piece);
    if (parts.size() != 3) return;
    event::DNSAnswerFields answer;
    answer.Data.assign(parts[2]);
    answer.Name.assign(parts[2]);
    const std::string_view name = DNSRecordTypeName(parts[1]);
    answer.Type.assign(name.empty() ? parts[1] : name);
    answers.push_back(std::move(answer));
    return;
  }
  auto ip = CanonicalIP(piece);
  if (!ip) return;
  event::DNSAnswerFields answer;
  // Canonical IPv4-mapped addresses are written as dotted quads.
  answer.Type.assign(ip->find(':') == std::string::npos ? "A" : "AAAA");
  answer.Data = *ip;
  addresses.push_back(*ip);
  answers.push_back(std::move(answer));
}

void processDNSAnswers(event::ECSEvent& ev, std::string_view results) {
  std::vector<event::DNSAnswerFields> answers;
  event::TextList& addresses = ev.DNS->ResolvedIP;
  addresses.clear();
  while (!results.empty()) {
    const size_t semicolon = results.find(';');
    const std::string_view piece = trim(results.substr(0, semicolon));
    results = semicolon == std::string_view::npos ? std::string_view() : results.substr(semicolon + 1);
    if (!piece.empty()) processSingleDNSAnswer(piece, answers, addresses);
  }
  if (!answers.empty()) {
    if (!ev.DNS->Answers) ev.DNS->Answers = std::make_unique<std::vector<event::DNSAnswerFields>>();
    *ev.DNS->Answers = std::move(answers);
  }
}

// Moves the text property `name` to `field` through `convert`; other values are left alone.
template <class Convert>
void takeText(Properties& properties, std::string_view name, Convert convert) {
  const auto it = properties.find(name);
  if (it == properties.end() || !it->second.IsString()) return;
  convert(it->second.AsString());
  properties.erase(it);
}

void formatDNSResponse(event::ECSEvent& ev) {
  Properties& properties = ev.Action->Properties;
  takeText(properties, "QueryName", [&](const std::string& v) { ev.DNS->Question->Name.assign(v); });
  takeText(properties, "QueryType",
           [&](const std::string& v) { ev.DNS->Question->Type.assign(DNSRecordTypeName(v)); });
  takeText(properties, "QueryStatus", [&](const std::string& v) {
    const auto code = DNSResponseCodeName(v);
    if (!code) {
      ev.DNS->ResponseCode.assign("UNKNOWN");
      ev.Event->Outcome.assign("unknown");
      return;
    }
    ev.DNS->ResponseCode.assign(*code);
    if (*code != "NOERROR") ev.Event->Outcome.assign("failure");
  });
  takeText(properties, "QueryResults", [&](const std::string& v) { processDNSAnswers(ev, v); });
}

}  // namespace

std::string_view DNSRecordTypeName(std::string_view number) { return lookup(kRecordTypes, number); }

std::optional<std::string_view> DNSResponseCodeName(std::string_view status) {
  const std::string_view name = lookup(kResponseCodes, status);
  if (name.empty()) return std::nullopt;
  return name;
}

bool DNSProvider::ValidateProperties(const ostrel::etw::Event&, Properties& properties) const {
  const auto it = properties.find("QueryName");
  return it != properties.end() && utils::ValueMatchesFilter(it->second, queryNameFilters());
}

void DNSProvider::Format(event::ECSEvent& ev) const {
  ev.Event->Provider.assign("OSTREL-Endpoint");
  ev.Event->Code = 22;
  ev.Event->Category = {"network"};
  ev.Event->Type = {"connection", "protocol"};
  ev.Event->Action.assign("dns-query-result");
  ev.Event->Outcome.assign("success");
  ev.DNS->Type.assign("answer");
  formatDNSResponse(ev);
}

}  // namespace ostrel::agent::collectors::etw::providers
