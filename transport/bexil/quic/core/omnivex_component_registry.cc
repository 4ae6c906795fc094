/*
 * Finds optional functions by base, hook, component and slot, using a separate registry on each
 * thread. Instance indexes the rows of a descriptor table by name, then runs the registration of
 * the bases; a base makes its hook table and runs the extensions whose parent tag matches.
 * Extensions store their functions with AddFactory, and Lookup later walks the same tree down to
 * one function or returns null. Callers reach the registry through thread-local state, so its maps
 * are used without a lock.
 */
#include "quic/core/omnivex_component_registry.h"

#include <atomic>
#include <cstring>

namespace quic {

// The extensions' registrations live beside their functions.
int RegisterRedundancyPolicyComponent(OmnivexComponentRegistry* registry, const ComponentDescriptor* base);
int RegisterFecRecoveryComponent(OmnivexComponentRegistry* registry, const ComponentDescriptor* base);
int RegisterFecEncoderComponent(OmnivexComponentRegistry* registry, const ComponentDescriptor* base);

namespace {

std::atomic<int> g_live_registries{0};

int RegisterBase(OmnivexComponentRegistry* registry, const char* name, uint32_t tag,
                 std::initializer_list<uint32_t> hooks) {
  const uint32_t index = registry->IndexOf(name);
  ComponentHookTable table;
  // Indexing creates an empty entry, so a hook is present even if nothing registers there.
  for (uint32_t hook : hooks) table[hook];
  // Must come before the extensions run: AddFactory would otherwise create the table itself, and
  // AddHookTable, which keeps an existing one, would then drop these empty hooks.
  registry->AddHookTable(index, std::move(table));
  // Lives just for this call, so an extension may read base->index while registering but must not
  // keep the pointer.
  ComponentDescriptor self{index, name, kBaseComponentTag, 1, nullptr};
  return registry->RunExtensionRegistrations(&self, tag);
}

int RegisterSendAlgorithmBase(OmnivexComponentRegistry* r, const ComponentDescriptor*) {
  return RegisterBase(r, kSendAlgorithmBaseName, kSendAlgorithmComponentTag, {kSendAlgorithmSpareHook});
}
int RegisterConnectionBase(OmnivexComponentRegistry* r, const ComponentDescriptor*) {
  return RegisterBase(r, kConnectionBaseName, kConnectionComponentTag,
                      {kConnectionCreateHook, kConnectionPolicyHook, kConnectionFecRecoveryHook});
}
int RegisterPacketCreatorBase(OmnivexComponentRegistry* r, const ComponentDescriptor*) {
  return RegisterBase(r, kPacketCreatorBaseName, kPacketCreatorComponentTag,
                      {kPacketCreatorSpareHook, kPacketCreatorFecHook});
}

struct DescriptorTableHolder {
  ComponentDescriptor rows[6] = {
      {~0u, kSendAlgorithmBaseName, kBaseComponentTag, 1, RegisterSendAlgorithmBase},
      {~0u, kConnectionBaseName, kBaseComponentTag, 1, RegisterConnectionBase},
      {~0u, kPacketCreatorBaseName, kBaseComponentTag, 1, RegisterPacketCreatorBase},
      {~0u, kRedundancyPolicyComponentName, kConnectionComponentTag, 1, RegisterRedundancyPolicyComponent},
      {~0u, kFecRecoveryComponentName, kConnectionComponentTag, 1, RegisterFecRecoveryComponent},
      {~0u, kFecEncoderComponentName, kPacketCreatorComponentTag, 1, RegisterFecEncoderComponent},
  };
  // Seven entries for six rows: the last stays null and ends the walk in Instance.
  const ComponentDescriptor* list[7] = {};
  // Replaces the ~0u in each row with its position; the connection base, for example, gets 1 and
  // the FEC encoder 5.
  DescriptorTableHolder() {
    for (uint32_t i = 0; i < 6; ++i) {
      rows[i].index = i;
      list[i] = &rows[i];
    }
  }
};

thread_local const ComponentDescriptor* const* t_table = nullptr;
thread_local std::unique_ptr<OmnivexComponentRegistry> t_registry;

}  // namespace

OmnivexComponentRegistry::OmnivexComponentRegistry() { ++g_live_registries; }
OmnivexComponentRegistry::~OmnivexComponentRegistry() { --g_live_registries; }

int OmnivexComponentRegistry::LiveRegistries() { return g_live_registries.load(); }

const ComponentDescriptor* const* OmnivexComponentRegistry::DescriptorTable() {
  static const DescriptorTableHolder holder;
  return holder.list;
}

// Does not affect a registry this thread already has. Rows and their names are kept by pointer, so
// the table must outlive the registry.
void OmnivexComponentRegistry::UseTableOnThisThread(const ComponentDescriptor* const* table) { t_table = table; }

OmnivexComponentRegistry* OmnivexComponentRegistry::Instance() {
  if (t_registry) return t_registry.get();
  // Stored before anything is registered. If a registration then fails, this call returns null,
  // but later calls on the thread return the registry with whatever was registered up to that
  // point.
  t_registry = std::make_unique<OmnivexComponentRegistry>();
  OmnivexComponentRegistry* r = t_registry.get();
  for (const ComponentDescriptor* const* row = t_table ? t_table : DescriptorTable(); *row; ++row)
    r->names_.emplace((*row)->name, *row);  // a repeated name keeps its first row
  // Filled before the registrations run, because they call IndexOf, which searches this list; an
  // empty list would give them the unknown index 999999.
  for (const auto& [name, row] : r->names_) r->flat_names_.emplace_back(row->name, row);
  // Only bases are started here; extensions run from inside their own base's registration, once
  // its hook table exists.
  for (const auto& [name, row] : r->names_)
    if (row->parent_tag == kBaseComponentTag && row->registration && row->registration(r, nullptr) != 0)
      return nullptr;
  return r;
}

const ComponentDescriptor* OmnivexComponentRegistry::Find(std::string_view name) const {
  for (const auto& [n, row] : flat_names_)
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0) return row;
  return nullptr;
}

uint32_t OmnivexComponentRegistry::IndexOf(std::string_view name) const {
  const ComponentDescriptor* row = Find(name);
  return row ? row->index : kUnknownComponentIndex;
}

// A base counts as enabled whatever its own enabled field says; an unknown name gives 0.
uint32_t OmnivexComponentRegistry::IsEnabled(std::string_view name) const {
  const ComponentDescriptor* row = Find(name);
  if (!row) return 0;
  return row->parent_tag == kBaseComponentTag ? 1 : row->enabled;
}

ComponentHookTable* OmnivexComponentRegistry::HookTable(uint32_t base_index) {
  auto it = tree_.find(base_index);
  return it == tree_.end() ? nullptr : &it->second;
}

const ComponentSlotMap* OmnivexComponentRegistry::FindFactories(uint32_t base_index, uint32_t hook,
                                                                std::string_view component) const {
  auto base = tree_.find(base_index);
  if (base == tree_.end()) return nullptr;
  auto h = base->second.find(hook);
  if (h == base->second.end()) return nullptr;
  auto c = h->second.find(IndexOf(component));
  return c == h->second.end() ? nullptr : &c->second;
}

void OmnivexComponentRegistry::AddHookTable(uint32_t base_index, ComponentHookTable table) {
  tree_.emplace(base_index, std::move(table));
}

int OmnivexComponentRegistry::AddFactory(const ComponentDescriptor* base, uint32_t hook, uint32_t component_index,
                                         uint32_t slot, ComponentFunction function) {
  ComponentSlotMap& slots = tree_[base->index][hook][component_index];
  if (slots.find(slot) == slots.end()) slots.emplace(slot, std::make_unique<ComponentFunction>(function));
  return 0;
}

// Stops at the first failure and leaves earlier registrations in place. Disabled rows are
// registered too, and are held back in Lookup.
int OmnivexComponentRegistry::RunExtensionRegistrations(const ComponentDescriptor* base, uint32_t base_tag) {
  for (const auto& [name, row] : names_)
    if (row->parent_tag == base_tag && row->registration && row->registration(this, base) != 0) return -1;
  return 0;
}

// For example, the connection base, hook 1, the redundancy policy component and slot 3 lead
// through base index 1 and component index 3 to ApplyRedundancyOptions.
ComponentFunction OmnivexComponentRegistry::Lookup(std::string_view base, uint32_t hook, std::string_view component,
                                                   uint32_t slot) {
  OmnivexComponentRegistry* r = Instance();
  if (!r) return nullptr;
  const ComponentHookTable* hooks = r->HookTable(r->IndexOf(base));
  if (!hooks) return nullptr;
  // FindFactories and IsEnabled of the component, on one look at its name.
  const ComponentDescriptor* row = r->Find(component);
  if (!row) return nullptr;
  auto h = hooks->find(hook);
  if (h == hooks->end()) return nullptr;
  auto c = h->second.find(row->index);
  if (c == h->second.end()) return nullptr;
  if (row->parent_tag != kBaseComponentTag && !row->enabled) return nullptr;
  auto it = c->second.find(slot);
  return it == c->second.end() ? nullptr : *it->second;
}

}  // namespace quic
