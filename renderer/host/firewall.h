#pragma once

// The renderer's inbound rule "Quenrick": its HTTP and event ports and SSDP, from the
// local subnets only.
bool add_firewall_rule();
void delete_firewall_rule();
