// The main road's speed (a benchmark, not a test): jobs through the running service from vsftpd on
// loopback, from submission to Complete, each beside its peer measured in the same run on the same
// files. Only the ratios mean anything, and only within one run; nothing fails on a number.
//   Archive of one large file          beside curl fetching it
//   Archive of a clip of many files    beside lftp mirror of its folder
//   Restore of the large file          beside curl -T
//   Restore of the clip                beside lftp mirror -R
// Usage: QuelloryBench [MiB of the large file (default 1024)] [media files of the clip (default 500)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/service/ServiceProcess.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FtpServers.h"

namespace
{
typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double RunCommand(const std::string& command)
{
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Seconds(start);
}

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    size_t a = text.find(open);
    if (a == std::string::npos)
        return std::string();
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

std::string Ask(unsigned short port, const std::string& document)
{
    RequestClient client(port);
    std::string reply;
    if (!client.Connected() || !client.Send(document) || !client.Receive(reply))
        std::fprintf(stderr, "no reply to %s\n", document.c_str());
    return reply;
}

// Seconds from submission until the job's reply is final (negative when it failed).
double RunJob(unsigned short port, const std::string& document)
{
    auto start = Clock::now();
    const std::string job = Between(Ask(port, document), "<JobID>", "</JobID>");
    if (job.empty())
        return -1;
    for (;;)
    {
        const std::string reply = Ask(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>");
        if (reply.find("<State>Complete</State>") != std::string::npos)
            return Seconds(start);
        if (reply.find("<Fault>") != std::string::npos || reply.empty())
        {
            std::fprintf(stderr, "job failed: %s\n", reply.c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void WriteLarge(const std::string& path, size_t mib)
{
    WriteWholeFile(path, "");
    std::ofstream out(path, std::ios::binary);
    const std::string block = PatternBytes(1024 * 1024, 7);
    for (size_t i = 0; i < mib; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void Report(const char* what, double service, const char* peer, double peerSeconds)
{
    if (service <= 0 || peerSeconds <= 0)
    {
        std::printf("%-34s failed\n", what);
        return;
    }
    std::printf("%-34s service %8.2f s  %-14s %8.2f s  ratio %.2fx\n", what, service, peer, peerSeconds,
                peerSeconds / service);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Vsftpd;
    FtpServer server(options);
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    ServiceUnderTest service;
    ArchiveDaemon daemon;
    const std::string port = std::to_string(server.Port());
    const std::string login = "anonymous:guest";
    const std::string base = "ftp://" + login + "@127.0.0.1:" + port + "/";
    service.Link("Quellory.so");
    service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                              "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                              "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
    service.Home().WriteFile("Haulwicks.xml", "<HaulwickList><Haulwick ID=\"Clip\" DLL=\"Quellory.dll\">"
                                              "<Server>127.0.0.1</Server><Port>" + port + "</Port>"
                                              "<User>anonymous</User><Password>guest</Password>"
                                              "<FileExtension>.mov</FileExtension><Temp>tmp</Temp>"
                                              "</Haulwick></HaulwickList>");
    service.WriteConfiguration("<System><AssetMetadataFile>asset.xml</AssetMetadataFile></System>");
    service.SetEnvironment("TAVFLOW_SHARES", "127.0.0.1=" + server.Folder());
    if (!daemon.Start(service.PipePath(), service.Home().Sub("daemon.out")) || !service.Start())
    {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.Output().c_str());
        return 1;
    }
    const unsigned short request = service.Port();

    // The files: one large file, and a clip whose description lists itself and its media.
    WriteLarge(server.Path("big/big.bin"), mib);
    std::string description = "TAVFLOW-MOVIE 1\nmedia c.mov\n";
    const std::string media = PatternBytes(1024 * 1024, 3);
    for (size_t i = 0; i < files; ++i)
    {
        const std::string name = "m" + std::to_string(i) + ".mxf";
        WriteWholeFile(server.Path("fs0/clips/media.dir/" + name), media);
        description += "media media.dir/" + name + "\n";
    }
    WriteWholeFile(server.Path("fs0/clips/c.mov"), description);
    TempDir peer("quellorybench");
    std::printf("vsftpd on loopback; a %zu MiB file; a clip of %zu files of 1 MiB\n", mib, files);

    const double curlGet = RunCommand("curl -s -o '" + peer.Sub("big.bin") + "' '" + base + "big/big.bin'");
    const double archiveBig = RunJob(request, "<Request><Archive Priority=\"1\" ArchivePath=\"Big\"><File><FileUrl>" +
                                                  base + "big/big.bin</FileUrl></File></Archive></Request>");
    Report("Archive of one large file", archiveBig, "curl", curlGet);

    const double mirror = RunCommand("lftp -u " + login + " -p " + port + " -e 'set net:max-retries 1; mirror fs0/clips '" +
                                     peer.Sub("clip") + "'; quit' 127.0.0.1 > /dev/null");
    const double archiveClip =
        RunJob(request, "<Request><Archive Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/clips\" "
                        "ArchivePath=\"Clips\" AssetName=\"c\"/></Request>");
    Report("Archive of a clip", archiveClip, "lftp mirror", mirror);

    const double curlPut = RunCommand("curl -s --ftp-create-dirs -T '" + peer.Sub("big.bin") + "' '" + base +
                                      "peer/big.bin'");
    const double restoreBig = RunJob(request, "<Request><Restore Priority=\"1\" ArchivePath=\"Big\"><File><FileUrl>" +
                                                  base + "restored/big.bin</FileUrl></File></Restore></Request>");
    Report("Restore of the large file", restoreBig, "curl -T", curlPut);

    const double mirrorUp = RunCommand("lftp -u " + login + " -p " + port + " -e 'set net:max-retries 1; mirror -R '" +
                                       peer.Sub("clip") + "' fs0/peer; quit' 127.0.0.1 > /dev/null");
    const double restoreClip =
        RunJob(request, "<Request><Restore Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/restored\" "
                        "ArchivePath=\"Clips\" AssetName=\"c\"/></Request>");
    Report("Restore of the clip", restoreClip, "lftp mirror -R", mirrorUp);

    service.Stop();
    daemon.Stop();
    return 0;
}
