/*
 * Maps a status code to a fixed reason phrase by a plain switch; the literals live as long as the
 * program, and any other code hands back the caller's own pointer, null included.
 */
#include "shared/http/status_text.h"

const char* http_status_text(int status, const char* unknown) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return unknown;
  }
}
