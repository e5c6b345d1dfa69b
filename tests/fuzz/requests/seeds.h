/*
 * Builds the starting inputs that the replay test feeds to the fuzz entry, first untouched and
 * then in 500 damaged copies each; the damage starts at index 1, so a copy keeps its selector
 * byte.
 */
#pragma once
// Well-formed inputs for each parser of the fuzz entry, led by the byte that picks it.
#include <string>
#include <vector>

// No seed may be empty, since the replay takes a remainder by the string's size. Order counts too:
// one generator runs through the whole list, so a seed added in the middle changes the damage done
// to those after it.
inline std::vector<std::string> request_seeds() {
  // The explicit 8 keeps the NUL bytes; built from the bare literal, the string would end at the
  // first one and be empty.
  const std::string len("\x00\x00\x00\x00\x00\x10\x00\x00", 8);
  // Selector 0 needs a counted string for the same reason. A hex escape swallows every hex digit
  // after it, so "\x05" stands apart from "0123456789abcdef". Among the ranges, 5-9 and 7-20
  // overlap, and the twenty nines exceed 64 bits.
  return {
      std::string("\x00", 1) + len + "bytes=0-99",
      std::string("\x00", 1) + len + "bytes=-500,100-,5-9,7-20",
      std::string("\x00", 1) + len + "bytes=99999999999999999999-",
      "\x01<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body><u:BrowseResponse xmlns:u=\"y\">"
      "<Result>&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;&gt;&lt;res&gt;u&lt;/res&gt;&lt;/item&gt;"
      "</Result></u:BrowseResponse></s:Body></s:Envelope>",
      "\x01<a b='1' c=\"&#x41;&#65;&amp;\"><!-- c --><![CDATA[x<y]]><d/></a>",
      "\x02upnp:class derivedfrom \"object.item.audioItem\" and (dc:title contains \"love\" or "
      "upnp:artist contains \"x\\\"y\")",
      "\x02*",
      "\x03<s:Envelope><s:Body><u:SetAVTransportURI><InstanceID>0</InstanceID><CurrentURI>http://a/b"
      "</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData></u:SetAVTransportURI>"
      "</s:Body></s:Envelope>",
      "\x04<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"d\" xmlns:upnp=\"u\">"
      "<item id=\"1\"><dc:title>T &amp; U</dc:title><upnp:artist>A</upnp:artist><upnp:albumArtURI>"
      "http://x/a.jpg</upnp:albumArtURI><res duration=\"0:03:10.500\" size=\"100\" "
      "protocolInfo=\"http-get:*:audio/flac:*\">http://10.0.0.1/a.flac</res></item></DIDL-Lite>",
      "\x05http://10.0.0.2:49152/cb/x?y=1",
      "\x05http://[::1]:99999/",
      "\x05/event/ContentDirectory",
      "\x05" "0123456789abcdef",
      "\x06{\"suite\":\"1.4.0\",\"date\":\"d\",\"products\":{\"renderer\":\"0.5.10\"},\"changed\":[\"a\",3],"
      "\"installer\":{\"url\":\"https://h/s\",\"sha256\":\"" + std::string(64, 'a') + "\",\"size\":12.5e1},"
      "\"notes\":\"\\u00e9\\ud83d\\ude00\\n\"}",
      "\x06{\"payload\":\"eyJhIjoxfQ==\",\"sig\":\"MAYCAQECAQE=\"}",
      "\x06https://u:p@example.com:8443/a?b=1",
  };
}
