#pragma once

#include <juce_analytics/juce_analytics.h>

#include <memory>

namespace korvane
{
// Sends the processor's usage events ("startup", "shutdown") in the Measurement
// Protocol's batch form from a thread of its own, and keeps what it could not
// send in a file for the next start.
//
// Nothing leaves the machine unless the user's settings name an endpoint and a
// property id: the processor registers no destination otherwise. Only a 2xx
// answer counts as delivered, and the file keeps at most `maxSavedEvents`.
class GoogleAnalyticsDestination : public juce::ThreadedAnalyticsDestination
{
public:
    static constexpr int initialPeriod = 1000;
    static constexpr int maxPeriod = 60 * 60 * 1000;
    static constexpr int maxSavedEvents = 200;
    static constexpr int connectionTimeout = 10000;

    // `endpoint` receives the POSTed batches; `unsentEventsFile` is usually
    // defaultUnsentEventsFile(). Starts the dispatching thread.
    GoogleAnalyticsDestination (juce::URL endpoint, juce::String propertyIdentifier, juce::File unsentEventsFile);
    ~GoogleAnalyticsDestination() override;

    // "analytics_events.xml" in the application's data folder, which is made
    // when missing: $XDG_DATA_HOME/Korvane, else ~/.local/share/Korvane.
    static juce::File defaultUnsentEventsFile();

    // The body of one batch: a line per event, joined by line feeds.
    juce::String makeBatchBody (const juce::Array<AnalyticsEvent>& events) const;

    // Letters, digits and "_-.~()" stay; every other UTF-8 byte becomes %XX.
    static juce::String escape (const juce::String& value);

    int getMaximumBatchSize() override { return 20; }
    bool logBatchedEvents (const juce::Array<AnalyticsEvent>& events) override;
    void stopLoggingEvents() override;

    // Destinations alive in this process.
    static int getNumLiveDestinations() noexcept { return numLive.load(); }

    int getCurrentPeriod() const noexcept { return currentPeriod.load(); }
    int getNumDeliveredBatches() const noexcept { return deliveredBatches.load(); }

    // What saveUnloggedEvents and restoreUnloggedEvents do with the file: append
    // (keeping the newest `maxSavedEvents`), and move into the queue and delete.
    // A missing, broken or foreign file restores nothing and is replaced by a save.
    static void appendEvents (const juce::File& file, const std::deque<AnalyticsEvent>& events);
    static void takeEvents (const juce::File& file, std::deque<AnalyticsEvent>& queue);

private:
    void saveUnloggedEvents (const std::deque<AnalyticsEvent>& events) override { appendEvents (unsentEventsFile, events); }
    void restoreUnloggedEvents (std::deque<AnalyticsEvent>& queue) override { takeEvents (unsentEventsFile, queue); }

    static std::atomic<int> numLive;

    const juce::URL endpoint;
    const juce::String propertyIdentifier;
    const juce::File unsentEventsFile;

    std::atomic<int> currentPeriod { initialPeriod };
    std::atomic<int> deliveredBatches { 0 };
    juce::CriticalSection requestLock;
    bool shouldExit = false;
    std::unique_ptr<juce::WebInputStream> currentRequest;
};
} // namespace korvane
