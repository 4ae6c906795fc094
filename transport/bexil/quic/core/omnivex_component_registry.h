// Named components hooked into the kit's connection, packet creator and
// send algorithm.  Kit code looks a function up by (base, hook, component,
// slot) when it needs it; anything missing turns the feature off.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quic {

class OmnivexComponentRegistry;

constexpr uint32_t kBaseComponentTag = 0xFF899056;
constexpr uint32_t kConnectionComponentTag = 0x10F90200;
constexpr uint32_t kPacketCreatorComponentTag = 0xF554A89D;
constexpr uint32_t kSendAlgorithmComponentTag = 0x965468AE;
// IndexOf of a name nobody registered.
constexpr uint32_t kUnknownComponentIndex = 999999;

// Hook ids (unique across bases).
enum : uint32_t {
  kConnectionCreateHook = 0,       // per-connection objects at construction
  kConnectionPolicyHook = 1,       // redundancy handlers at configuration
  kConnectionFecRecoveryHook = 2,  // recovery on an FEC frame
  kPacketCreatorSpareHook = 3,     // nothing registers here
  kPacketCreatorFecHook = 4,       // encoding of a protected packet
  kSendAlgorithmSpareHook = 5,     // nothing registers here
};

constexpr const char* kSendAlgorithmBaseName = "bexil_send_algorithm_basic_component";
constexpr const char* kConnectionBaseName = "bexil_connection_basic_component";
constexpr const char* kPacketCreatorBaseName = "bexil_packet_creator_basic_component";
constexpr const char* kRedundancyPolicyComponentName = "connection_auto_redundant_policy_component";
constexpr const char* kFecRecoveryComponentName = "bexil_connection_rri_fec_component";
constexpr const char* kFecEncoderComponentName = "bexil_nf_packet_creator_rri_fec_component";

struct ComponentDescriptor {
  uint32_t index;  // position in the table once it is built
  const char* name;
  uint32_t parent_tag;  // kBaseComponentTag for a base
  uint32_t enabled;
  // 0 on success.  base: the base being set up (null for a base itself).
  int (*registration)(OmnivexComponentRegistry* registry, const ComponentDescriptor* base);
};

// Stored untyped; each slot's contract fixes the real signature.
using ComponentFunction = void (*)();
using ComponentSlotMap = std::map<uint32_t, std::unique_ptr<ComponentFunction>>;
using ComponentMap = std::map<uint32_t, ComponentSlotMap>;
using ComponentHookTable = std::map<uint32_t, ComponentMap>;

class OmnivexComponentRegistry {
 public:
  // The calling thread's registry, made on first use; null when a
  // registration failed during this very call.
  static OmnivexComponentRegistry* Instance();

  uint32_t IndexOf(std::string_view name) const;
  uint32_t IsEnabled(std::string_view name) const;
  ComponentHookTable* HookTable(uint32_t base_index);
  const ComponentSlotMap* FindFactories(uint32_t base_index, uint32_t hook, std::string_view component) const;
  // Keeps an existing table.
  void AddHookTable(uint32_t base_index, ComponentHookTable table);
  // A taken slot keeps its first function.  Always 0.
  int AddFactory(const ComponentDescriptor* base, uint32_t hook, uint32_t component_index, uint32_t slot,
                 ComponentFunction function);
  int RunExtensionRegistrations(const ComponentDescriptor* base, uint32_t base_tag);

  // The whole lookup protocol; null when any step finds nothing.
  static ComponentFunction Lookup(std::string_view base, uint32_t hook, std::string_view component, uint32_t slot);
  template <typename F>
  static F LookupAs(std::string_view base, uint32_t hook, std::string_view component, uint32_t slot) {
    return reinterpret_cast<F>(Lookup(base, hook, component, slot));
  }

  // The process's descriptor table, null-terminated.
  static const ComponentDescriptor* const* DescriptorTable();
  // Tests: the table the next registry made on this thread is built from.
  static void UseTableOnThisThread(const ComponentDescriptor* const* table);
  // Registries alive in the process.
  static int LiveRegistries();

  OmnivexComponentRegistry();
  ~OmnivexComponentRegistry();
  OmnivexComponentRegistry(const OmnivexComponentRegistry&) = delete;
  OmnivexComponentRegistry& operator=(const OmnivexComponentRegistry&) = delete;

 private:
  const ComponentDescriptor* Find(std::string_view name) const;
  std::map<std::string, const ComponentDescriptor*, std::less<>> names_;
  // The same rows for lookups: a handful of names, told apart by length
  // before their bytes are compared.
  std::vector<std::pair<std::string_view, const ComponentDescriptor*>> flat_names_;
  std::map<uint32_t, ComponentHookTable> tree_;
};

}  // namespace quic
