// The library's compatibility point with the framework's two forms of
// asBinder: binderOf() takes the static one where a framework has it and the
// member one where it has only that, and answers null for no interface.
#include <gtest/gtest.h>

#include "INimbrelClient.h"
#include "util_binder.h"

namespace {

using android::IBinder;
using android::sp;

// A binder to tell apart which form answered.
class MarkerBinder : public android::BBinder {
public:
    explicit MarkerBinder(const char* name) : mName(name) {}
    const android::String16& getInterfaceDescriptor() const override { return mName; }

private:
    android::String16 mName;
};

// The older framework: only the member form.
class MemberOnlyInterface : public virtual android::RefBase {
public:
    sp<IBinder> asBinder() { return sBinder; }
    static sp<IBinder> sBinder;
};
sp<IBinder> MemberOnlyInterface::sBinder;

// The current framework: only the static form.
class StaticOnlyInterface : public virtual android::RefBase {
public:
    static sp<IBinder> asBinder(const StaticOnlyInterface* iface) {
        return iface == nullptr ? nullptr : sBinder;
    }
    static sp<IBinder> sBinder;
};
sp<IBinder> StaticOnlyInterface::sBinder;

class LocalClient : public BnNimbrelClient {
public:
    int onReceiveEvent(int32_t, int32_t) override { return 0; }
    int onReceiveMessage(int32_t, const char*) override { return 0; }
};

static_assert(nimbrel_binder::HasStaticAsBinder<android::IInterface>::value,
              "the host binder offers the current form");
static_assert(nimbrel_binder::HasStaticAsBinder<StaticOnlyInterface>::value);
static_assert(!nimbrel_binder::HasStaticAsBinder<MemberOnlyInterface>::value);

TEST(BinderCompat, EachFrameworkFormGivesTheBinderBehindTheInterface) {
    MemberOnlyInterface::sBinder = new MarkerBinder("member");
    StaticOnlyInterface::sBinder = new MarkerBinder("static");

    sp<MemberOnlyInterface> older = new MemberOnlyInterface();
    EXPECT_EQ(binderOf<MemberOnlyInterface>(older), MemberOnlyInterface::sBinder);
    sp<StaticOnlyInterface> current = new StaticOnlyInterface();
    EXPECT_EQ(binderOf<StaticOnlyInterface>(current), StaticOnlyInterface::sBinder);

    // The host binder: a local object is its own binder, a proxy its remote.
    sp<LocalClient> local = new LocalClient();
    sp<INimbrelClient> asInterface = local;
    EXPECT_EQ(binderOf(asInterface).get(), static_cast<IBinder*>(local.get()));
    sp<INimbrelClient> proxy = new BpNimbrelClient(StaticOnlyInterface::sBinder);
    EXPECT_EQ(binderOf(proxy), StaticOnlyInterface::sBinder);
}

TEST(BinderCompat, NoInterfaceIsNoBinder) {
    EXPECT_EQ(binderOf<MemberOnlyInterface>(sp<MemberOnlyInterface>()), nullptr);
    EXPECT_EQ(binderOf<StaticOnlyInterface>(sp<StaticOnlyInterface>()), nullptr);
    EXPECT_EQ(binderOf(sp<INimbrelClient>()), nullptr);
    EXPECT_EQ(android::IInterface::asBinder(static_cast<const android::IInterface*>(nullptr)),
              nullptr);
}

}  // namespace
