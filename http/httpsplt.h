// Split downloads: a large document still arriving on one server connection
// (the head) has its later part fetched at the same time with a byte-range
// request (the tail), and the two pieces are joined in the one cached object.
// The decisions are plain functions over the facts they need, so the entries
// in httpflow.h (StartSplit, MergeSplit, AdjustSplit) stay thin.
//
// Sizes and rates are taken in 64 bits: the products of a size and a rate are
// formed wide, so a split point always falls between 0 and the total.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class DATAOBJECT;
class HTTPREQUEST;
class HTTPRESPONSE;
class LINKINTERFACE;

// What the start of a split looks at, apart from lines and sizes.
struct SPLITOFFER {
  int32_t enabled = 0;          // "Split Enabled"
  int32_t schemeEnabled = 0;    // "Split HTTP Requests" or "Split FTP Requests" for the target
  int32_t ftp = 0;              // the target is ftp://
  int32_t rangeRequest = 0;     // the request asks for a byte range itself
  int32_t status = 0;           // the reply's status number
  int32_t privateHeader = 0;    // the reply came through another gateway
  int32_t isGet = 0;
  int32_t hasQuery = 0;
  int32_t hasObject = 0;        // the reply fills an object ...
  int32_t objectHasAltData = 0; // ... that holds no second piece yet
  int32_t hasSite = 0;
  int32_t siteState = -1;       // ranges state (restart state for ftp): -1, 0, 1
  int32_t siteTrials = 0;
  int32_t hasAcceptRanges = 0;
  std::string acceptRanges;     // the reply's "Accept-Ranges" (up to 127 characters)
  int32_t tryAllServers = 0;    // "Try All Servers"
};

enum SPLITKIND : int32_t {
  SPLIT_NONE = 0,      // not split
  SPLIT_ORDINARY = 1,  // split; the site's support of ranges is known or not denied
  SPLIT_TRIAL = 2,     // split as a trial: the server did not say "bytes"
};

// The kind of split the offer allows. *rangesConfirmed is set to 1 when the
// reply's "Accept-Ranges: bytes" tells the site honours ranges.
SPLITKIND SplitKind(const SPLITOFFER& offer, int32_t* rangesConfirmed);

// The smallest document split: the first line's rate times "BPS Multiple",
// at least "Minimum Size"; 0 means never.
int64_t SplitThreshold(int64_t rateBps, int64_t bpsMultiple, int64_t minimumSize);
// 1 when a document of the total may be split under the threshold and
// "Maximum Size" (0: no maximum). A total of 0 (length not known) never is.
int SplitSizeAllowed(int64_t total, int64_t threshold, int64_t maximumSize);
// 1 when the whole "Server" value equals one word of "Bad Servers" byte for byte.
int IsBadServer(const std::vector<std::string>& badServers, std::string_view server);
// Where the tail starts: total × r1 / (r1 + r2) + adjustment, the rates in
// thousands of bits per second (both 1 when either is 0). -1 when the point
// does not fall strictly inside the document.
int64_t SplitPoint(int64_t total, int64_t rate1Bps, int64_t rate2Bps, int64_t adjustment);
// The moved split point once the tail's connection is up, with `received`
// body bytes in on the head: (total − received) × r1 / (r1 + r2) + received +
// 1024. -1 when it is not beyond the current point or leaves less than 1024
// bytes before the end, or the head has already reached the current point.
int64_t AdjustedSplitPoint(int64_t total, int64_t received, int64_t current, int64_t rate1Bps,
                           int64_t rate2Bps);
// The connect rate of a line in bits per second (0 when it reports none).
int64_t LineRate(LINKINTERFACE* line);

// What a tail's answer other than 206 teaches about its site (http only):
// "505", "416" and "501" say ranges are not served (state 0); a 200 to a
// trial counts one more trial; any other 200 lowers the state (1 to -1, -1 to
// 0). Other statuses teach nothing. 1 when something changed.
int LearnFromTailAnswer(int32_t status, int32_t trial, int32_t* rangesState, int32_t* trials);
// 1 when a reply may continue a stored object (a split's tail, the later
// part of a partly held document): a "206" that starts exactly at the byte
// asked for, of the object's document -- a Last-Modified it tells is the
// object's date, an entity tag both have is the same (with no object only the
// start is looked at). Any other answer is refused, its bytes never placed
// where it says.
int ContinuesObject(HTTPRESPONSE* reply, int64_t asked, DATAOBJECT* object);
// An ftp:// request's FTP partner is given up and let go: its transfer ends
// where it is, and its answer is not waited for.
void ReleaseFtpPartner(HTTPREQUEST* request);
