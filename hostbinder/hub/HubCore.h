#pragma once
namespace hostbinder { class HubCore {}; }
