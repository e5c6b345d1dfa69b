/*
 * Builds ini text in memory, one line feed per line. Each key=value line goes through kv, which
 * strips line breaks from the value, and then through line, which takes its text as it is.
 * write_ini_head uses both to lay down the common start of a file.
 */
#include "shared/ini/ini_writer.h"

void IniWriter::line(const std::string& s) {
  text_ += s;
  text_ += '\n';
}

void IniWriter::kv(const char* key, const std::string& value) {
  line(std::string(key) + "=" + ini_single_line(value));
}

void write_ini_head(IniWriter& out, const IniHead& head, const IniIdentity& id) {
  for (const char* l : head.banner) out.line(l);
  out.line("#");
  out.line(std::string("# ") + head.product + " settings. Lines starting with # are comments.");
  out.line("# Written by the setup page - make changes there:");
  out.line("#   http://<this PC>:" + std::to_string(id.http_port) + head.setup_path);
  out.line("# (Only edit this file by hand if the page cannot be reached, e.g. its");
  out.line(std::string("# port is taken by another program; ") + head.restart + " afterwards.)");
  out.line("");
  // The section is left open: keys the caller adds next belong to [UPnP] until it writes another
  // header.
  out.line("[UPnP]");
  out.line(head.name_comment);
  out.kv("friendlyName", id.friendly_name);
  out.line("# Device identity. Generated on first run - leave it alone so control");
  out.line(std::string("# points keep recognising this ") + head.device + ".");
  out.kv("udn", id.udn);
  out.number("httpPort", id.http_port);
  out.number("eventPort", id.event_port);
  out.line("# LAN address to advertise. Empty = auto-detect.");
  out.kv("bindIp", id.bind_ip);
}
