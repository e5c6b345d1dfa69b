/*
 * Models a service description as plain data, actions with arguments on one side and state
 * variables on the other, and renders it as XML text. The builders fill the structs, the writer
 * joins them, and three functions return finished documents.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The service descriptions (SCPD) of AVTransport:1, RenderingControl:1 and
// ConnectionManager:1: the published vocabulary of the three services.

struct ScpdArgument {
  std::string name;
  std::string direction;  // "in" or "out"
  // Has to equal the name of an ScpdStateVariable given to the writer in the same call.
  std::string relatedStateVariable;
};

struct ScpdAction {
  std::string name;
  std::vector<ScpdArgument> arguments;
};

struct ScpdStateVariable {
  std::string name;
  std::string dataType;
  std::vector<std::string> allowedValues;
  // The minimum and maximum are ignored while this is false.
  bool hasRange = false;
  int32_t minimum = 0;
  int32_t maximum = 0;
  // Counts only together with hasRange.
  bool hasStep = false;
  int32_t step = 0;
  bool sendEvents = false;
};

std::string avtransport_scpd();
std::string rendering_control_scpd();
std::string connection_manager_scpd();

std::string renderer_scpd_xml(const std::vector<ScpdAction>& actions,
                              const std::vector<ScpdStateVariable>& variables);

ScpdAction scpd_action(const std::string& name, std::vector<ScpdArgument> arguments);
ScpdArgument scpd_in_arg(const std::string& name, const std::string& related);
ScpdArgument scpd_out_arg(const std::string& name, const std::string& related);
ScpdArgument scpd_instance_id_arg();
