// Placeholder of split downloads until they land: nothing is split.
#include "http/httpflow.h"

int StartSplit(HTTPAPPINSTANCE*, APPREQUEST*, HTTPRESPONSE*) { return 0; }

int MergeSplit(HTTPAPPINSTANCE*, APPREQUEST*, HTTPRESPONSE*, DATAOBJECT*, int) { return 0; }

int AdjustSplit(HTTPREQUEST*, HTTPREQUEST*) { return 0; }
