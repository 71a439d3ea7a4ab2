// The lifecycle of a Child, the same in every layer. Child::State, and all
// that a child does, belong to the layer: its sources.cmake compiles this
// file with the layer's own folder on the include path, so internals.hpp
// below is the layer's (where Child::State is defined).
#include "platform.hpp"

#include "internals.hpp"

#include <utility>

namespace launcher::platform {

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child() noexcept = default;
Child::Child(Child &&other) noexcept = default;
Child &Child::operator=(Child &&other) noexcept = default;
Child::~Child() = default;

bool Child::started() const { return state_ != nullptr; }

long Child::id() const { return state_ ? state_->id() : -1; }

} // namespace launcher::platform
